// The tally of one source's records.
#include "vorla/pass_tally.h"

namespace vorla {

// Folds one source's record results into two flags and paired lists of names and values, then
// turns the lists into change events. A name and its value are pushed together, so equal indexes
// mean the same record. AppendEvents moves the lists out, so it belongs after the last Add, once
// per tally.
void SourceTally::Add(const DomainConfig& entry, const RecordResult& result) {
  logged_ = logged_ || result.logged;
  if (result.step != Step::kLeft && result.step != Step::kHeld && result.step != Step::kUpdated &&
      result.step != Step::kCreated) {
    allHold_ = false;
  }
  if (result.step == Step::kUpdated || result.step == Step::kCreated) {
    updatedNames_.push_back(RecordName(entry));
    updatedValues_.push_back(result.value);
  }
  // Tests the text, not the step: a kWaiting result without one clears allHold_ yet adds no name.
  if (!result.failure.empty()) {
    failedNames_.push_back(RecordName(entry));
    failedValues_.push_back(result.value);
    if (firstFailure_.empty()) firstFailure_ = result.failure;
  }
}

void SourceTally::AppendEvents(const char* type, const std::string& address, std::time_t when,
                               std::vector<ChangeEvent>* events) {
  if (!updatedNames_.empty()) {
    events->push_back(ChangeEvent{"updated", type, address, std::move(updatedNames_), "",
                                  UtcTime(when), std::move(updatedValues_)});
  }
  if (!failedNames_.empty()) {
    events->push_back(ChangeEvent{"failed", type, address, std::move(failedNames_), firstFailure_,
                                  UtcTime(when), std::move(failedValues_)});
  }
}

}  // namespace vorla
