// The records created, remembered.
#include "vorla/creations.h"

namespace vorla {

bool Creations::MayCreate(const DomainConfig& entry, Clock::TimePoint now) const {
  auto it = entries_.find(key(entry));
  // At exactly kCreateSpacing this turns true and MayBeHidden false, so the two never hold
  // together.
  return it == entries_.end() || now - it->second.sentAt >= kCreateSpacing;
}

bool Creations::MayBeHidden(const DomainConfig& entry, Clock::TimePoint now) const {
  auto it = entries_.find(key(entry));
  return it != entries_.end() && it->second.mayExist && now - it->second.sentAt < kCreateSpacing;
}

void Creations::Sent(const DomainConfig& entry, Clock::TimePoint now, bool mayExist) {
  // Replaces any earlier entry, so the spacing restarts even when the create was refused.
  entries_[key(entry)] = Entry{now, mayExist};
}

}  // namespace vorla
