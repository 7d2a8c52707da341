// The running executable's path from the kernel's process file system.
#include "vorla/executable_path.h"

#include <limits.h>
#include <unistd.h>

namespace vorla {
namespace {

// Reads a /proc symbolic link chosen at compile time; ExecutablePath() keeps the first result,
// failure included, for the life of the process.
std::optional<std::string> readExecutableLink() {
#if defined(__NetBSD__)
  const char* link = "/proc/curproc/exe";
#elif defined(__linux__)
  const char* link = "/proc/self/exe";
#else
  const char* link = nullptr;
#endif
  if (link == nullptr) return std::nullopt;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  // readlink adds no terminator and cuts a long target silently, so a completely filled buffer
  // counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

const std::optional<std::string>& ExecutablePath() {
  static const std::optional<std::string> path = readExecutableLink();
  return path;
}

}  // namespace vorla
