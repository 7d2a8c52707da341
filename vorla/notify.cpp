// sd_notify's datagrams, without libsystemd.
#include "vorla/notify.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vorla {

// Sends status messages to the service manager's socket. The constructor builds the address once
// and opens the socket; a rejected name leaves fd_ at -1, which turns Send into a no-op.
// ServiceStatus keeps three parts of one line under its mutex and joins them for Send.
ServiceNotifier::ServiceNotifier(const char* socketName) {
  if (socketName == nullptr) return;
  size_t length = std::strlen(socketName);
  // A lone "/" or "@" is refused too; `>=` keeps one byte for a path's terminating NUL.
  if (length < 2 || length >= sizeof address_.sun_path) return;
  if (socketName[0] != '/' && socketName[0] != '@') return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, socketName, length);
  if (socketName[0] == '@') address_.sun_path[0] = '\0';  // abstract: no terminating NUL
  // The length delimits an abstract name, so "@abc" counts 4 bytes, while "/abc" counts 5 with its
  // NUL.
  addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                          (socketName[0] == '/' ? 1 : 0));
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

void ServiceNotifier::Send(std::string_view message) {
  if (fd_ < 0) return;
  ssize_t n;
  do {
    n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_), addressLength_);
  } while (n < 0 && errno == EINTR);
}

void ServiceStatus::PassEnded(const std::string& line, bool changed) {
  std::lock_guard<std::mutex> lock(mu_);
  pass_ = line;
  // A pass that changed nothing keeps the earlier confirmation on show.
  if (changed) confirmed_.clear();
  sendLocked();
}

void ServiceStatus::Confirmed(const std::string& part) {
  std::lock_guard<std::mutex> lock(mu_);
  confirmed_ = part;
  sendLocked();
}

void ServiceStatus::ReloadFailed(const std::string& problem) {
  std::lock_guard<std::mutex> lock(mu_);
  failure_ = "reload failed: " + problem + ", running the previous configuration";
  sendLocked();
}

void ServiceStatus::ReloadSucceeded() {
  std::lock_guard<std::mutex> lock(mu_);
  failure_.clear();
}

// The caller must hold mu_. Parts A, B and C give "A, B; C"; without A, "B; C".
void ServiceStatus::sendLocked() {
  if (!notifier_.active()) return;
  std::string line = pass_;
  if (!confirmed_.empty()) line += (line.empty() ? "" : ", ") + confirmed_;
  if (!failure_.empty()) line += (line.empty() ? "" : "; ") + failure_;
  notifier_.Send("STATUS=" + line);
}

}  // namespace vorla
