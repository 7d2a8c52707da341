// The interfaces the address sources name, watched through the kernel's
// notifications: whether the address chosen on one of them changed since
// it was last read. On the daemon's main thread only.
#ifndef VORLA_INTERFACE_WATCH_H_
#define VORLA_INTERFACE_WATCH_H_

#include <map>
#include <memory>
#include <string>

#include "vorla/config.h"
#include "vorla/netlink.h"

namespace vorla {

class InterfaceWatch {
 public:
  // `choice` (shared with the passes) reads each interface's address.
  explicit InterfaceWatch(InterfaceChoice& choice) : choice_(choice) {}

  // The notifications' descriptor, to poll; -1 while no source has named
  // an interface.
  int fd() const { return watcher_ ? watcher_->fd() : -1; }
  // Reads the address chosen on every interface `config`'s sources name,
  // watching them from now on; true when one differs from its last read.
  bool Read(const Config& config);
  // Once fd() is readable: takes the notifications and, when there were
  // any, reads the interfaces again; true when an address changed.
  bool Changed(const Config& config) { return watcher_ && watcher_->Drain() && Read(config); }
  // Forgets what was read (a reload: the next Read starts afresh).
  void Forget() { chosen_.clear(); }

 private:
  InterfaceChoice& choice_;
  std::unique_ptr<AddressWatcher> watcher_;
  std::map<std::string, std::string> chosen_;  // "4:NAME" or "6:NAME" to its address
};

}  // namespace vorla

#endif  // VORLA_INTERFACE_WATCH_H_
