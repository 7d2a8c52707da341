// Which of the records a name has is the one a section means.
//
// On DNSPod one name may hold several records of one type: one per line
// (线路: "默认" for everyone, "电信", "联通", "境外", ... for visitors from
// that network), or several on one line told apart by their remarks. A
// section names its record by zone, name and type, and where the zone needs
// it by `line` and `remark` too; this unit picks that record from the list,
// or says why none can be picked.
#ifndef VORLA_RECORD_CHOICE_H_
#define VORLA_RECORD_CHOICE_H_

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vorla/error.h"
#include "vorla/record_service.h"

namespace vorla {

// What a section asks for beyond zone, name and type; empty: any.
struct RecordWanted {
  std::string line;
  std::string remark;
  bool remarks = true;  // the service has remarks (EdgeOne's records have none)
};

// The line every name's record is on unless the zone says otherwise.
inline constexpr char kDefaultLine[] = "默认";

// What identifies the record a section means: its zone and name (ASCII
// letters folded, as the DNS compares names), its type, and its line and
// remark where set. Display text is RecordName's (config.h).
struct RecordKey {
  std::string zone, name, type;
  RecordWanted wanted;
  bool operator==(const RecordKey& other) const {
    return std::tie(zone, name, type, wanted.line, wanted.remark) ==
           std::tie(other.zone, other.name, other.type, other.wanted.line, other.wanted.remark);
  }
  bool operator<(const RecordKey& other) const {
    return std::tie(zone, name, type, wanted.line, wanted.remark) <
           std::tie(other.zone, other.name, other.type, other.wanted.line, other.wanted.remark);
  }
};

// Whether two sections can choose one record, by ChooseRecord's rule.
enum class Reach {
  kNever,      // another zone, name or type, or a line or remark both set and different
  kSometimes,  // on some lists only: "电信" beside no line meet when 电信's is the only record
  kAlways,     // whenever both choose a record it is the same one: the same line and
               // remark, or "默认" beside no line
};
Reach SameRecordReach(const RecordKey& a, const RecordKey& b);

// True when a section wanting `other` would choose `chosen` from `listed`.
bool ChoosesToo(const std::vector<DnsRecord>& listed, const RecordWanted& other,
                const DnsRecord& chosen);

// The record of `listed` (all of one name and type, as ListRecords gives
// them) that `wanted` means:
// - the one record whose line and remark equal `wanted`'s, where set;
// - none of them: an error beginning with kRecordNotFound, naming the line
//   and remark looked for ("record not found on line 电信");
// - several, with neither line nor remark set: the one on line "默认" when
//   exactly one is; otherwise an error that says what is ambiguous: "3
//   records named NAME of type A (lines 电信, 联通, 境外); set line or
//   remark", NAME being `name` as messages show it;
// - several with line or remark set: the same error naming what was looked
//   for, the lines only when `line` is not set: "2 records named NAME of
//   type A on line 联通; set remark", "...; set line", "...; they share line
//   and remark". Where the service has no remarks (`remarks` false), the
//   advice names only the line: "; set line", "; they share the line".
std::pair<DnsRecord, Error> ChooseRecord(const std::vector<DnsRecord>& listed,
                                         const RecordWanted& wanted, const std::string& name);

// The record of `type` named `name` in `zone` as ChooseRecord picks it
// without a line or remark: the only one, or the one on line "默认".
// Errors: ListRecords', kRecordNotFound and ChooseRecord's ambiguity.
std::pair<DnsRecord, Error> FindRecord(RecordService& records, const std::string& zone,
                                       const std::string& name, const std::string& type);

// True when `listed` holds records on more than one line.
bool OnSeveralLines(const std::vector<DnsRecord>& listed);

}  // namespace vorla

#endif  // VORLA_RECORD_CHOICE_H_
