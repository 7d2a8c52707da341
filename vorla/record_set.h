// Making one section's record hold a value, the one step of a pass that
// talks to DNSPod: list the records of the section's name and type, choose
// the section's (record_choice.h), keep it from a section that would choose
// it too for another value, and set it unless it holds the value already;
// or create it, where the lists show it missing, the section asks for that
// and Creations allows. Whichever API `records` speaks.
#ifndef VORLA_RECORD_SET_H_
#define VORLA_RECORD_SET_H_

#include <functional>
#include <string>

#include "vorla/clock.h"
#include "vorla/config.h"
#include "vorla/creations.h"
#include "vorla/error.h"
#include "vorla/record_service.h"

namespace vorla {

// What became of one MakeRecordHold.
struct HoldResult {
  enum Outcome {
    kHeld,        // it held the value already (or, with `err`, nothing was set)
    kUpdated,     // it was set to the value
    kCreated,     // it was created with the value
    kNotVisible,  // it may have been created, but lists do not show it yet
  };
  Outcome outcome = kHeld;
  Error err;             // why it could not be made to hold the value
  std::string oldValue;  // what it held before; empty when created or not found
  std::string line;      // its line; "默认" for one created without a line
  // Its name has records of its type on more than one line.
  bool severalLines = false;
  // Another section that chooses it too, for another value: then `err`
  // names it, and nothing was sent for it.
  const DomainConfig* rival = nullptr;
};

// A section's value in this pass as far as it is known ("" when not), by
// its index in Config::DomainList.
using SectionValue = std::function<std::string(size_t)>;

// Makes the record of `config.DomainList[section]` hold `value` at `now`.
// A record another section would choose from the same list for a value of
// its own (`valueOf`) that differs is set by neither: the error names that
// section. Errors are the record service's, the choice's and the guard's.
HoldResult MakeRecordHold(RecordService& records, const Config& config, size_t section,
                          const std::string& value, Creations& creations, Clock::TimePoint now,
                          const SectionValue& valueOf);

}  // namespace vorla

#endif  // VORLA_RECORD_SET_H_
