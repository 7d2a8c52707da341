// The service manager's notification protocol (see sd_notify(3)): each
// message ("READY=1", "STATUS=...") is one datagram sent to the unix socket
// that NOTIFY_SOCKET names, a path or, written with a leading "@", an
// abstract name. Written here rather than linked from libsystemd: the
// protocol is a few lines, the library a dependency tree.
#ifndef VORLA_NOTIFY_H_
#define VORLA_NOTIFY_H_

#include <sys/socket.h>
#include <sys/un.h>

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

}  // namespace vorla

#endif  // VORLA_NOTIFY_H_
