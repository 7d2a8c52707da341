// What a pass did with each record, and its tally per address source: the
// unchanged line and the change events are made from the tallies.
#ifndef VORLA_PASS_TALLY_H_
#define VORLA_PASS_TALLY_H_

#include <ctime>
#include <string>
#include <vector>

#include "vorla/change_event.h"
#include "vorla/config.h"

namespace vorla {

// What a pass did with one record.
enum class Step {
  kLeft,        // nothing: it holds its value and no verification is due, or no address
  kWaiting,     // nothing sent: its back-off, or DNSPod's pause, is not over
  kRefused,     // DNSPod refused the account while setting it: a pause began or doubled
  kFailed,      // it could not be made to hold its value
  kNotVisible,  // it may have been created, but lists do not show it yet
  kHeld,        // read, and it holds its value
  kUpdated,     // set to its value
  kCreated,     // created with its value
};

struct RecordResult {
  Step step = Step::kLeft;
  std::string value;    // what the record is to hold
  bool logged = false;  // a line was logged for it
  // Not empty when it began failing, or met a pause that began in this
  // pass: why, for the "failed" event.
  std::string failure;
};

// One address source's records in one pass.
class SourceTally {
 public:
  void Add(const DomainConfig& entry, const RecordResult& result);
  // Whether the source's unchanged line is due: no line was logged for its
  // records and all of them hold its address.
  bool Unchanged() const { return !logged_ && allHold_; }
  // Appends the source's "updated" event when records were set to a new
  // address, then its "failed" event when records began failing (in file
  // order, with the first one's reason).
  void AppendEvents(const char* type, const std::string& address, std::time_t when,
                    std::vector<ChangeEvent>* events);

 private:
  bool logged_ = false;
  bool allHold_ = true;
  std::vector<std::string> updatedNames_, updatedValues_;
  std::vector<std::string> failedNames_, failedValues_;
  std::string firstFailure_;
};

}  // namespace vorla

#endif  // VORLA_PASS_TALLY_H_
