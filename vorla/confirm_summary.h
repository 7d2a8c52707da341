// The status line's word on confirm_ns: what the watches of the last pass
// that set records came to, together. One record's outcome never hides
// another's: the part says "live on N/N name servers ..." only when every
// watched record was confirmed; otherwise it names the first record (by
// name) that was not, and counts the others not confirmed or still
// watched.
#ifndef VORLA_CONFIRM_SUMMARY_H_
#define VORLA_CONFIRM_SUMMARY_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vorla/ns_confirm.h"

namespace vorla {

class ConfirmSummary {
 public:
  // A record as its watch's request names it (ConfirmRequest's record, type
  // and key).
  struct Record {
    std::string name;
    std::string type;
    RecordKey key = RecordKey();
    auto tie() const { return std::tie(name, type, key); }
    bool operator<(const Record& other) const { return tie() < other.tie(); }
  };
  // A pass set these records and their watches begin; the records of
  // earlier passes are forgotten. Returns the batch number (1, 2, ...) the
  // pass's requests carry.
  uint64_t Begin(const std::vector<Record>& records);
  // A watch ended; returns the part as it now reads. An outcome of another
  // batch (an earlier pass's watch of the same record, ending before the
  // new one replaced it) or of a record the last Begin did not name changes
  // nothing.
  std::string End(const ConfirmOutcome& outcome);
  // "" until a watch ended; then "live on N/N name servers S s after the
  // update" (the last to be confirmed) once all are live, or "N of M
  // records live at the name servers, K pending" while none failed, or
  // "NAME not live on M of N name servers 10 minutes after the update" /
  // "NAME not confirmed: WHY", followed by ", K more not live" and ", K
  // pending" where there are such. Safe from any thread.
  std::string Part() const;

 private:
  std::string partLocked() const;

  mutable std::mutex mu_;
  // by name first: the outcome, or none while watched; guarded by mu_
  std::map<Record, std::optional<ConfirmOutcome>> records_;
  std::optional<ConfirmOutcome> lastLive_;  // guarded by mu_
  uint64_t batch_ = 0;                      // guarded by mu_
};

}  // namespace vorla

#endif  // VORLA_CONFIRM_SUMMARY_H_
