// One record made to hold a value.
#include "vorla/record_set.h"

#include "vorla/address.h"
#include "vorla/record_choice.h"

namespace vorla {
namespace {

// Another section that would choose `chosen` from `listed` for a value
// other than `value`; null when none would.
const DomainConfig* rivalFor(const Config& config, size_t self,
                             const std::vector<DnsRecord>& listed, const DnsRecord& chosen,
                             const std::string& value, const SectionValue& valueOf) {
  const RecordKey key = KeyOf(config.DomainList[self]);
  for (size_t j = 0; j < config.DomainList.size(); ++j) {
    const DomainConfig& other = config.DomainList[j];
    // Sections whose reach is kNever are skipped before their value is asked for.
    if (j == self || SameRecordReach(key, KeyOf(other)) == Reach::kNever) continue;
    std::string theirs = valueOf(j);
    // An empty value is one not known in this pass, so it shows no conflict; an equal one leaves
    // the record the same whichever section sets it.
    if (theirs.empty() || theirs == value) continue;
    // The pointer leads into config.DomainList, so HoldResult::rival is usable only while that
    // list stays in place.
    if (ChoosesToo(listed, RecordWanted{other.Line, other.Remark}, chosen)) return &other;
  }
  return nullptr;
}

// Creates `entry`'s record, missing from the lists, with `value`, unless
// one made earlier may not be listed yet or Creations forbids another.
HoldResult create(RecordService& records, const DomainConfig& entry, const std::string& value,
                  Creations& creations, Clock::TimePoint now, HoldResult result) {
  // `result` arrives with the not-found error from ChooseRecord still in it, so each way out must
  // either clear that error or mean to report it.
  if (creations.MayBeHidden(entry, now)) {
    result.outcome = HoldResult::kNotVisible;
    result.err = Error();
    return result;
  }
  if (!creations.MayCreate(entry, now)) return result;  // the record is missing
  DnsRecord wanted;
  wanted.zone = entry.Domain;
  wanted.name = entry.Prefix;
  wanted.type = entry.Type;
  wanted.value = value;
  wanted.line = entry.Line;
  wanted.remark = entry.Remark;
  result.line = entry.Line.empty() ? kDefaultLine : entry.Line;
  CreateResult created = records.CreateRecord(wanted);
  // A request that was not sent leaves Creations untouched. A refused one is noted with false;
  // other outcomes, failures included, are noted with true.
  if (created.outcome != CreateOutcome::kNotSent) {
    creations.Sent(entry, now, created.outcome != CreateOutcome::kRefused);
  }
  result.err = Error();
  if (created.outcome == CreateOutcome::kCreated) {
    result.outcome = HoldResult::kCreated;
  } else if (created.outcome == CreateOutcome::kExists) {
    // The service knows the record though the list lacked it, so this counts as not visible yet
    // and not as an error.
    result.outcome = HoldResult::kNotVisible;
  } else {
    result.err = created.err;
  }
  return result;
}

}  // namespace

HoldResult MakeRecordHold(RecordService& records, const Config& config, size_t section,
                          const std::string& value, Creations& creations, Clock::TimePoint now,
                          const SectionValue& valueOf) {
  const DomainConfig& entry = config.DomainList[section];
  HoldResult result;
  auto [listed, listErr] = records.ListRecords(entry.Domain, entry.Prefix, entry.Type);
  if (listErr) {
    result.err = listErr;
    return result;
  }
  result.severalLines = OnSeveralLines(listed);
  auto [record, err] =
      ChooseRecord(listed, RecordWanted{entry.Line, entry.Remark, !entry.EdgeOne()},
                   entry.Prefix + "." + entry.Domain);
  // A value the service lists in another form of the same address (upper
  // case, zeros written out) is that address.
  if (std::optional<IpBytes> listedIp = ParseIp(record.value)) record.value = FormatIp(*listedIp);
  result.oldValue = record.value;
  result.line = record.line;
  result.err = err;
  if (!err && (result.rival = rivalFor(config, section, listed, record, value, valueOf))) {
    result.err = Error(result.rival->Section +
                       " chooses this record too, for another value; give each section its own "
                       "line or remark");
    return result;
  }
  if (entry.CreateMissing && IsRecordNotFound(err)) {
    return create(records, entry, value, creations, now, result);
  }
  if (err || record.value == value) return result;
  result.err = records.SetRecordValue(record, value);
  if (!result.err) result.outcome = HoldResult::kUpdated;
  return result;
}

}  // namespace vorla
