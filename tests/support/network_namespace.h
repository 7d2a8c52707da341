// Test programs that run in a network namespace of their own (made before
// any thread exists; ctest runs every test in its own process), so that
// they may add links and addresses without touching the host's.
#ifndef TESTS_SUPPORT_NETWORK_NAMESPACE_H_
#define TESTS_SUPPORT_NETWORK_NAMESPACE_H_

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testing_support {

// Runs `ip ARGS` quietly; true when it succeeded.
inline bool Ip(const std::string& args) {
  return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// Moves the whole process into a new network namespace with its loopback
// up. Call from main() before any thread exists. Returns why it could not
// (needs root), or "" when it did.
inline std::string EnterNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot create a network namespace (needs root): ") + std::strerror(errno);
  }
  if (!Ip("link set lo up")) {
    return "cannot bring up the namespace's loopback (is iproute2 installed?)";
  }
  return std::string();
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_NETWORK_NAMESPACE_H_
