// The interfaces watched.
#include "vorla/interface_watch.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vorla {

// Each pair of name and family is read once, however many records share it; an interface used for
// both families gives two entries.
bool InterfaceWatch::Read(const Config& config) {
  std::vector<std::pair<std::string, bool>> interfaces;  // name, IPv4; every source's
  for (const DomainConfig& entry : config.DomainList) {
    std::pair<std::string, bool> source{config.SourceFor(entry).Interface, entry.Type == "A"};
    if (!source.first.empty() &&
        std::find(interfaces.begin(), interfaces.end(), source) == interfaces.end()) {
      interfaces.push_back(std::move(source));
    }
  }
  if (interfaces.empty()) return false;
  // Subscribed before the addresses are read, so a change during the reading still raises a
  // notification.
  if (!watcher_) watcher_ = std::make_unique<AddressWatcher>();
  bool changed = false;
  for (const auto& [name, ipv4] : interfaces) {
    std::string address = choice_.Read(name, ipv4);
    // A first read finds an empty text here, so any address then counts as a change.
    std::string& known = chosen_[(ipv4 ? "4:" : "6:") + name];
    if (address != known) changed = true;
    known = address;
  }
  return changed;
}

}  // namespace vorla
