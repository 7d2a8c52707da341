// The records created, remembered.
#include "vorla/creations.h"

namespace vorla {

std::string Creations::key(const DomainConfig& entry) {
  // NUL cannot occur in INI text: the parts cannot run into each other.
  return entry.Section + '\0' + entry.Domain + '\0' + entry.Prefix + '\0' + entry.Type + '\0' +
         entry.Line + '\0' + entry.Remark;
}

bool Creations::MayCreate(const DomainConfig& entry, Clock::TimePoint now) const {
  auto it = entries_.find(key(entry));
  return it == entries_.end() || now - it->second.sentAt >= kCreateSpacing;
}

bool Creations::MayBeHidden(const DomainConfig& entry, Clock::TimePoint now) const {
  auto it = entries_.find(key(entry));
  return it != entries_.end() && it->second.mayExist && now - it->second.sentAt < kCreateSpacing;
}

void Creations::Sent(const DomainConfig& entry, Clock::TimePoint now, bool mayExist) {
  entries_[key(entry)] = Entry{now, mayExist};
}

}  // namespace vorla
