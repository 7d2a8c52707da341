// What vorla remembers of the records it asked DNSPod to create, so that
// each is created at most once: a record whose CreateRecord was sent is not
// sent another for kCreateSpacing, whatever came of it; and while a create
// may have made the record that DNSPod's lists do not show yet (its index
// lags by up to 30 seconds), a list without it is "not visible yet" rather
// than a reason to create again or to report a failure.
//
// Kept by the daemon across reloads and keyed by the domain section, zone,
// name and type, so that a reload of an unchanged section remembers; used
// by one pass at a time.
#ifndef VORLA_CREATIONS_H_
#define VORLA_CREATIONS_H_

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "vorla/clock.h"
#include "vorla/config.h"

namespace vorla {

inline constexpr std::chrono::minutes kCreateSpacing{10};

class Creations {
 public:
  // Whether a CreateRecord for `entry` may be sent at `now`.
  bool MayCreate(const DomainConfig& entry, Clock::TimePoint now) const;
  // Whether `entry`'s record may exist though lists do not show it: within
  // kCreateSpacing of a create that made it, may have made it, or was told
  // it exists.
  bool MayBeHidden(const DomainConfig& entry, Clock::TimePoint now) const;
  // A CreateRecord was sent at `now`; `mayExist` unless DNSPod refused it.
  void Sent(const DomainConfig& entry, Clock::TimePoint now, bool mayExist);

 private:
  struct Entry {
    Clock::TimePoint sentAt;
    bool mayExist = false;
  };
  // The section's name, and its record's key.
  using Key = std::pair<std::string, RecordKey>;
  static Key key(const DomainConfig& entry) { return {entry.Section, KeyOf(entry)}; }
  std::map<Key, Entry> entries_;
};

}  // namespace vorla

#endif  // VORLA_CREATIONS_H_
