// The record seam: what the update pass needs of DNSPod, whichever of its
// APIs speaks it (the legacy token API in dnspod.h, API 3.0 in
// dnspod_api3.h). The pass lists the records of a name and type in a zone,
// chooses the one a section means (record_choice.h), and sets its value
// keeping everything else the record holds; it sees outcomes, never wire
// details. DNSPod's rules for API clients (the pause after refusals, the
// hourly ceiling; see dnspod_rules.h) are shared by both implementations and
// kept by them: every request is admitted by the rules, and every reply's
// kind is shown to them.
#ifndef VORLA_RECORD_SERVICE_H_
#define VORLA_RECORD_SERVICE_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "vorla/error.h"

namespace vorla {

// One DNS record as the API listed it: what is needed to set its value again
// while keeping its line, TTL and status.
struct DnsRecord {
  std::string zone;
  std::string name;  // within the zone, e.g. "home"
  std::string type;  // "A" or "AAAA"
  std::string id;
  std::string value;
  std::string line;    // the resolution line's name, e.g. "默认"
  std::string lineId;  // its id, e.g. "0"
  std::string ttl;     // seconds, in decimal; empty when the list gave none
  bool enabled = true;
  std::string remark = std::string();      // the note the zone's owner gave it; often empty
  std::string weight = std::string();      // EdgeOne's Weight, in decimal ("-1": none); else empty
  std::string listedName = std::string();  // EdgeOne's Name as its list gave it; else empty
};

// The most records a reply of either API may list (DNSPod pages at 3,000);
// one with more fails decoding, so that no reply within the size bound can
// take an unbounded share of memory.
inline constexpr size_t kMaxRecords = 10000;

// The message of an error for a record that does not exist; one that
// names what was looked for (a line, a remark) begins with it.
inline constexpr char kRecordNotFound[] = "record not found";

// True when `err` says the record does not exist.
inline bool IsRecordNotFound(const Error& err) {
  return err && err.message().compare(0, sizeof kRecordNotFound - 1, kRecordNotFound) == 0;
}

// What a CreateRecord came to.
enum class CreateOutcome {
  kCreated,  // DNSPod made the record
  kExists,   // DNSPod says it exists already (made meanwhile, or not yet listed)
  kRefused,  // not made: DNSPod refused it
  kNotSent,  // not made: never sent (a pause, the hourly ceiling, a name that cannot be sent)
  kUnknown,  // sent, but no answer was read: it may have been made
};

struct CreateResult {
  CreateOutcome outcome = CreateOutcome::kRefused;
  Error err;  // why, unless kCreated
};

// Implementations may be used by one pass at a time; what they share with
// other clients (the rules, the HTTP client) is safe for concurrent use.
class RecordService {
 public:
  virtual ~RecordService() = default;

  // Every listed record of `type` named `name` in `zone`, of every line, in
  // the order listed; none (and no error) when there is no such record.
  // Errors: the exchange's, the decoding's, the API's refusal, and the
  // rules' ("API paused", "API request ceiling reached").
  virtual std::pair<std::vector<DnsRecord>, Error> ListRecords(const std::string& zone,
                                                               const std::string& name,
                                                               const std::string& type) = 0;

  // Sets `record`'s value to `value`, keeping its line, TTL and status.
  // Errors as ListRecords', and "update record error" when the API refuses
  // the update.
  virtual Error SetRecordValue(const DnsRecord& record, const std::string& value) = 0;

  // Creates the record `wanted` describes (its zone, name, type, value,
  // line and remark; the default line "默认" when `line` is empty) with the
  // zone's default TTL, enabled. Only for a record the lists show missing;
  // the caller decides how often. The outcome says what DNSPod now holds as
  // far as is known.
  virtual CreateResult CreateRecord(const DnsRecord& wanted) {
    (void)wanted;
    return {CreateOutcome::kNotSent, Error("creating records needs the API 3.0 key")};
  }

  // Lines the service wants logged at warning priority since the last call
  // (for example a correction of the signing clock); usually none.
  virtual std::vector<std::string> TakeWarnings() { return {}; }
};

}  // namespace vorla

#endif  // VORLA_RECORD_SERVICE_H_
