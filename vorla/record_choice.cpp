// Choosing a section's record among those of its name and type.
#include "vorla/record_choice.h"

#include <algorithm>

namespace vorla {
namespace {

// What was looked for, for messages: " on line 电信 with remark wan2".
std::string lookedFor(const RecordWanted& wanted) {
  // Each part brings its own leading space, so the result can be appended straight to a message
  // and is empty when neither line nor remark is set.
  std::string text;
  if (!wanted.line.empty()) text += " on line " + wanted.line;
  if (!wanted.remark.empty()) text += " with remark " + wanted.remark;
  return text;
}

}  // namespace

std::pair<DnsRecord, Error> ChooseRecord(const std::vector<DnsRecord>& listed,
                                         const RecordWanted& wanted, const std::string& name) {
  // These point into `listed`, which must stay unchanged while they are used; the record returned
  // is a copy.
  std::vector<const DnsRecord*> matching;
  for (const DnsRecord& record : listed) {
    if (!wanted.line.empty() && record.line != wanted.line) continue;
    if (!wanted.remark.empty() && record.remark != wanted.remark) continue;
    matching.push_back(&record);
  }
  if (matching.empty()) return {DnsRecord(), Error(kRecordNotFound + lookedFor(wanted))};
  if (matching.size() == 1) return {*matching[0], Error()};
  // Only a section that set nothing falls back on the default line. Records on 默认, 电信 and 联通 give
  // the 默认 one; 默认, 默认 and 电信 count two there and fall through to the ambiguity error.
  if (wanted.line.empty() && wanted.remark.empty()) {
    const DnsRecord* byDefault = nullptr;
    size_t onDefault = 0;
    for (const DnsRecord* record : matching) {
      if (record->line == kDefaultLine && ++onDefault == 1) byDefault = record;
    }
    if (onDefault == 1) return {*byDefault, Error()};
  }
  // Distinct lines in list order, while the message counts records: 电信, 联通, 电信 reads "3 records
  // ... (lines 电信, 联通)".
  std::vector<std::string> lines;
  for (const DnsRecord* record : matching) {
    if (std::find(lines.begin(), lines.end(), record->line) == lines.end()) {
      lines.push_back(record->line);
    }
  }
  std::string message = std::to_string(matching.size()) + " records named " + name + " of type " +
                        matching[0]->type + lookedFor(wanted);
  if (wanted.line.empty()) {
    message += lines.size() == 1 ? " (line " : " (lines ";
    for (size_t i = 0; i < lines.size(); ++i) message += (i > 0 ? ", " : "") + lines[i];
    message += ")";
  }
  // The advice names only fields still unset, since changing one already set would not narrow this
  // match.
  if (!wanted.remarks) {
    message += wanted.line.empty() ? "; set line" : "; they share the line";
  } else if (wanted.line.empty() && wanted.remark.empty()) {
    message += "; set line or remark";
  } else if (wanted.remark.empty()) {
    message += "; set remark";
  } else if (wanted.line.empty()) {
    message += "; set line";
  } else {
    message += "; they share line and remark";
  }
  return {DnsRecord(), Error(message)};
}

std::pair<DnsRecord, Error> FindRecord(RecordService& records, const std::string& zone,
                                       const std::string& name, const std::string& type) {
  auto [listed, err] = records.ListRecords(zone, name, type);
  if (err) return {DnsRecord(), err};
  return ChooseRecord(listed, RecordWanted(), name + "." + zone);
}

Reach SameRecordReach(const RecordKey& a, const RecordKey& b) {
  if (a.zone != b.zone || a.name != b.name || a.type != b.type) return Reach::kNever;
  const RecordWanted &x = a.wanted, &y = b.wanted;
  // An unset field accepts any value, so only two set, different values rule out a common record.
  auto meet = [](const std::string& p, const std::string& q) {
    return p.empty() || q.empty() || p == q;
  };
  if (!meet(x.line, y.line) || !meet(x.remark, y.remark)) return Reach::kNever;
  // Nested: what one asks for, the other asks for too (or more). Their
  // choices then differ only where the one that asks for nothing falls back
  // on the record on 默认 and the other takes its only match elsewhere.
  auto within = [](const RecordWanted& wide, const RecordWanted& narrow) {
    return (wide.line.empty() || wide.line == narrow.line) &&
           (wide.remark.empty() || wide.remark == narrow.remark);
  };
  const RecordWanted* wide = within(x, y) ? &x : within(y, x) ? &y : nullptr;
  // Neither contains the other, as with line 电信 against remark wan2: one record carrying both
  // satisfies both, but two separate records can split them.
  if (wide == nullptr) return Reach::kSometimes;
  const RecordWanted* narrow = wide == &x ? &y : &x;
  // Against 电信, a section that sets nothing takes 默认 from a list of 默认 and 电信, yet takes 电信 when
  // it stands alone.
  if (wide->line.empty() && wide->remark.empty() &&
      !(narrow->line.empty() && narrow->remark.empty()) && narrow->line != kDefaultLine) {
    return Reach::kSometimes;
  }
  return Reach::kAlways;
}

bool ChoosesToo(const std::vector<DnsRecord>& listed, const RecordWanted& other,
                const DnsRecord& chosen) {
  // The name serves only the ambiguity message, which is dropped here; an error counts as not
  // choosing `chosen`.
  auto [record, err] = ChooseRecord(listed, other, std::string());
  return !err && record.id == chosen.id;
}

bool OnSeveralLines(const std::vector<DnsRecord>& listed) {
  // `listed[0]` is read only inside the loop, so an empty list gives false.
  for (const DnsRecord& record : listed) {
    if (record.line != listed[0].line) return true;
  }
  return false;
}

}  // namespace vorla
