// The service manager's notification protocol (see sd_notify(3)): each
// message ("READY=1", "STATUS=...") is one datagram sent to the unix socket
// that NOTIFY_SOCKET names, a path or, written with a leading "@", an
// abstract name. Written here rather than linked from libsystemd: the
// protocol is a few lines, the library a dependency tree.
#ifndef VORLA_NOTIFY_H_
#define VORLA_NOTIFY_H_

#include <sys/socket.h>
#include <sys/un.h>

#include <mutex>
#include <string>
#include <string_view>

namespace vorla {

class ServiceNotifier {
 public:
  // `socketName` is NOTIFY_SOCKET's value; null, empty, too long or not a
  // path or abstract name leaves the notifier inactive, sending nothing.
  explicit ServiceNotifier(const char* socketName);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool active() const { return fd_ >= 0; }
  // Sends one message; a failure is ignored (the manager may be gone).
  // Safe to call from any thread.
  void Send(std::string_view message);

 private:
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
};

// The status line the service manager shows: what the last pass found, what
// the last confirmation at the name servers found (until a pass changes a
// record again), and while the last reload failed, why, from that failure
// until a reload succeeds. Each call sends the whole line at once. Safe from
// any thread.
class ServiceStatus {
 public:
  explicit ServiceStatus(ServiceNotifier& notifier) : notifier_(notifier) {}

  // A pass ended; `line` is its StatusLine. `changed`: it set a record,
  // which ends the last confirmation's part.
  void PassEnded(const std::string& line, bool changed = false);
  // A confirmation ended: `part` follows the pass's line after ", ".
  void Confirmed(const std::string& part);
  // A reload was not applied, because of `problem`.
  void ReloadFailed(const std::string& problem);
  void ReloadSucceeded();

 private:
  void sendLocked();

  ServiceNotifier& notifier_;
  std::mutex mu_;
  std::string pass_;       // guarded by mu_
  std::string confirmed_;  // guarded by mu_
  std::string failure_;    // guarded by mu_
};

}  // namespace vorla

#endif  // VORLA_NOTIFY_H_
