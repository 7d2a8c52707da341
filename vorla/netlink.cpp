// rtnetlink requests, replies and notifications.
#include "vorla/netlink.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vorla/reachable.h"

namespace vorla {
namespace {

// Asks the kernel for an interface's state and addresses over rtnetlink, and picks the one address
// per family to publish. Requests go out through sendRequest; readReplies receives datagrams and
// hands each to walkMessages, whose callback turns messages into InterfaceState with parseAddress.
// The Choose functions work on that state alone, without I/O, so their result depends only on
// their arguments. InterfaceChoice joins the two halves and holds the shared state, the last
// choice per family and name, under its mutex. AddressWatcher is separate: it tells that something
// changed, not what, so its user must read the interface again.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sends one request; `body` follows the header.
bool sendRequest(int fd, uint16_t type, uint16_t flags, const void* body, size_t size) {
  // `size` must not exceed the 64 bytes of `body`, since the copy below does not check it. The
  // callers send an ifinfomsg (16 bytes, so nlmsg_len is 16 + 16 = 32) or an ifaddrmsg (8 bytes,
  // 24 in all).
  struct {
    nlmsghdr header;
    char body[64];
  } request{};
  request.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(size));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  request.header.nlmsg_seq = 1;
  std::memcpy(request.body, body, size);
  // A zero nl_pid, left by the initializer, addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) >= 0;
}

enum class Walk { kMore, kDone, kFailed };

// Walks the messages of one buffer (aligned for nlmsghdr), passing each
// data message to `onMessage`. kDone at NLMSG_DONE, or after the one reply
// of a request that is not a dump; kFailed at an error; kMore when the
// buffer ends first. A message that does not fit ends the walk.
template <typename OnMessage>
Walk walkMessages(const char* buffer, size_t size, OnMessage onMessage, bool dump) {
  for (size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + offset);
    // The loop condition keeps `offset` below `size`, so the subtraction cannot wrap. A length
    // shorter than the header must end the walk too: a length of 0 would never advance it.
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - offset) break;
    // Messages start on 4-byte boundaries: one of 30 bytes moves the offset by 32. The padding may
    // carry it past `size`, which the loop condition then catches.
    offset += NLMSG_ALIGN(h->nlmsg_len);
    if (h->nlmsg_type == NLMSG_DONE) return Walk::kDone;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Walk::kFailed;
      // Error 0 is a plain acknowledgement, which answers a single request. A dump is complete
      // only at NLMSG_DONE, so there it counts as a failure.
      bool acked = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == 0 && !dump;
      return acked ? Walk::kDone : Walk::kFailed;
    }
    onMessage(h);
    if (!dump) return Walk::kDone;
  }
  return Walk::kMore;
}

// Reads replies until the request is answered, passing each message to
// `onMessage`; false when the kernel reported an error or the socket failed.
template <typename OnMessage>
bool readReplies(int fd, OnMessage onMessage, bool dump) {
  // Each recv takes one datagram, and a dump may span several; kMore therefore means receive
  // again, with nothing carried over from this buffer.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive time-out set on the socket ends here as well, as a negative count with EAGAIN.
    if (n <= 0) return false;
    Walk walk = walkMessages(buffer, static_cast<size_t>(n), onMessage, dump);
    if (walk != Walk::kMore) return walk == Walk::kDone;
  }
}

// The address of an RTM_NEWADDR message, or nullopt for a message that is
// malformed or of another family.
std::optional<InterfaceAddress> parseAddress(const nlmsghdr* h, int* index) {
  if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
    return std::nullopt;
  }
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return std::nullopt;
  InterfaceAddress out;
  out.ipv4 = ifa->ifa_family == AF_INET;
  out.scope = ifa->ifa_scope;
  out.flags = ifa->ifa_flags;
  *index = static_cast<int>(ifa->ifa_index);
  const size_t addressSize = out.ipv4 ? 4 : 16;
  const void* address = nullptr;
  const void* local = nullptr;
  // The bytes of attributes after the fixed part; RTA_NEXT lowers the count as it steps, and
  // RTA_OK stops at an attribute that would overrun it.
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
  for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    size_t size = RTA_PAYLOAD(a);
    switch (a->rta_type) {
      case IFA_ADDRESS:
        // An attribute of the wrong length is passed over, so the copies of 4 or 16 bytes below
        // never read beyond its payload.
        if (size == addressSize) address = RTA_DATA(a);
        break;
      case IFA_LOCAL:
        if (size == addressSize) local = RTA_DATA(a);
        break;
      case IFA_FLAGS:
        if (size == sizeof(uint32_t)) std::memcpy(&out.flags, RTA_DATA(a), sizeof(uint32_t));
        break;
      case IFA_CACHEINFO:
        if (size >= sizeof(ifa_cacheinfo)) {
          ifa_cacheinfo info;
          std::memcpy(&info, RTA_DATA(a), sizeof info);
          out.preferredLifetime = info.ifa_prefered;
        }
        break;
      default:
        break;
    }
  }
  // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
  const void* ours = local != nullptr ? local : address;
  if (ours == nullptr) return std::nullopt;
  if (out.ipv4) {
    out.address[10] = out.address[11] = 0xFF;
    std::memcpy(&out.address[12], ours, 4);
  } else {
    std::memcpy(out.address.data(), ours, 16);
  }
  return out;
}

}  // namespace

std::pair<InterfaceState, Error> ReadInterface(const std::string& name) {
  InterfaceState state;
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return {state, Error()};
  Socket fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return {state, Error("cannot open a netlink socket")};
  // The kernel answers at once; never wait long for a reply that does not come.
  timeval limit{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  // The index selects one link, so the request needs no dump flag and the first reply ends the
  // reading.
  link.ifi_index = static_cast<int>(index);
  bool found = false;
  if (!sendRequest(fd.get(), RTM_GETLINK, 0, &link, sizeof link)) {
    return {state, Error("cannot ask for the interface")};
  }
  readReplies(
      fd.get(),
      [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        found = true;
        // IFF_UP is the administrative state; it does not say whether the link has a carrier.
        state.up = (info->ifi_flags & IFF_UP) != 0;
      },
      /*dump=*/false);
  // Gone between the two questions: as if it never was.
  if (!found) return {state, Error()};
  state.exists = true;

  ifaddrmsg all{};
  all.ifa_family = AF_UNSPEC;
  if (!sendRequest(fd.get(), RTM_GETADDR, NLM_F_DUMP, &all, sizeof all)) {
    return {state, Error("cannot ask for the addresses")};
  }
  bool complete = readReplies(
      fd.get(),
      [&](const nlmsghdr* h) {
        // The dump covers the addresses of every interface, so each is matched by index; -1 stays
        // when the message could not be parsed.
        int at = -1;
        std::optional<InterfaceAddress> address = parseAddress(h, &at);
        if (address && at == static_cast<int>(index)) state.addresses.push_back(*address);
      },
      /*dump=*/true);
  // The state returned here may hold part of the addresses; a caller must look at the error before
  // using it.
  if (!complete) return {state, Error("cannot read the addresses")};
  return {state, Error()};
}

std::vector<InterfaceAddress> ParseAddressMessages(std::string_view messages, int index) {
  // A string_view promises no alignment, so the bytes are copied into storage aligned for
  // nlmsghdr. The extra element covers the remainder: 40 bytes get 40 / 16 + 1 = 3 headers, 48
  // bytes.
  std::vector<nlmsghdr> aligned(messages.size() / sizeof(nlmsghdr) + 1);
  std::memcpy(aligned.data(), messages.data(), messages.size());
  std::vector<InterfaceAddress> out;
  walkMessages(
      reinterpret_cast<const char*>(aligned.data()), messages.size(),
      [&](const nlmsghdr* h) {
        int at = -1;
        std::optional<InterfaceAddress> address = parseAddress(h, &at);
        if (address && at == index) out.push_back(*address);
      },
      /*dump=*/true);
  return out;
}

bool IsPublicIpv4(const IpBytes& ip) {
  return IsIpv4(ip) && !UnreachableBlock(ip, Documentation::kIpv4Taken);
}

std::optional<IpBytes> ChooseIpv4(const std::vector<InterfaceAddress>& addresses) {
  for (const InterfaceAddress& a : addresses) {
    if (a.ipv4 && IsPublicIpv4(a.address)) return a.address;
  }
  return std::nullopt;
}

std::optional<IpBytes> ChooseIpv6(const std::vector<InterfaceAddress>& addresses,
                                  const std::optional<IpBytes>& previous) {
  auto candidate = [](const InterfaceAddress& a) {
    if (a.ipv4 || a.scope != RT_SCOPE_UNIVERSE) return false;
    const IpBytes& ip = a.address;
    if (IsIpv4(ip) || UnreachableBlock(ip, Documentation::kIpv4Taken)) return false;
    if (a.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED)) return false;
    return a.preferredLifetime != 0;
  };
  auto temporary = [](const InterfaceAddress& a) { return (a.flags & IFA_F_TEMPORARY) != 0; };
  auto lifetime = [](const InterfaceAddress& a) -> uint64_t {
    // One above the largest 32-bit lifetime, so a permanent address also beats one whose lifetime
    // is kForever; this is why the comparison is in 64 bits.
    if (a.flags & IFA_F_PERMANENT) return uint64_t{1} << 32;
    return a.preferredLifetime;
  };
  // Settled before the choice, because a temporary address may come first in the list.
  bool stableExists = std::any_of(addresses.begin(), addresses.end(),
                                  [&](const auto& a) { return candidate(a) && !temporary(a); });
  const InterfaceAddress* best = nullptr;
  for (const InterfaceAddress& a : addresses) {
    if (!candidate(a) || (stableExists && temporary(a))) continue;
    // This returns at once, even when an earlier candidate has a longer lifetime: with lifetimes
    // of 1800 and 600 and the second as `previous`, the second is kept. Without `previous`, the
    // first wins.
    if (previous && a.address == *previous) return a.address;
    // The strict comparison leaves a tie with the earlier address.
    if (best == nullptr || lifetime(a) > lifetime(*best)) best = &a;
  }
  if (best == nullptr) return std::nullopt;
  return best->address;
}

std::optional<IpBytes> ChooseAddress(const InterfaceState& state, bool ipv4,
                                     const std::optional<IpBytes>& previous) {
  if (!state.exists || !state.up) return std::nullopt;
  // IPv4 takes no `previous`: its choice follows the list's order each time.
  return ipv4 ? ChooseIpv4(state.addresses) : ChooseIpv6(state.addresses, previous);
}

std::string ChosenAddress(const InterfaceState& state, bool ipv4) {
  std::optional<IpBytes> ip = ChooseAddress(state, ipv4);
  return ip ? FormatIp(*ip) : std::string();
}

std::string RefusedAddress(const InterfaceState& state, bool ipv4) {
  for (const InterfaceAddress& a : state.addresses) {
    // Addresses that may be published fall through the checks below without a reason, so the
    // result is about the first refused one, not the first one.
    if (a.ipv4 != ipv4 || (!ipv4 && a.scope != RT_SCOPE_UNIVERSE)) continue;
    if (!ipv4 && IsIpv4(a.address)) return UnreachableReason(a.address, "IPv4-mapped");
    if (std::optional<std::string> block = UnreachableBlock(a.address, Documentation::kIpv4Taken)) {
      return UnreachableReason(a.address, *block);
    }
  }
  return std::string();
}

std::string InterfaceChoice::Read(const std::string& name, bool ipv4, std::string* refused) {
  // Cleared before anything can return, so a failed read leaves no reason from an earlier call.
  if (refused != nullptr) refused->clear();
  auto [state, err] = ReadInterface(name);
  if (err) return std::string();
  // Taken only after the kernel was read, so a slow reply does not hold up other callers; the lock
  // covers the lookup, the choice and its storing as one step.
  std::lock_guard<std::mutex> lock(mu_);
  // The prefix keeps the families of one interface apart: "4:eth0" and "6:eth0" are separate
  // entries.
  std::string key = (ipv4 ? "4:" : "6:") + name;
  auto known = chosen_.find(key);
  std::optional<IpBytes> previous;
  if (known != chosen_.end()) previous = known->second;
  std::optional<IpBytes> ip = ChooseAddress(state, ipv4, previous);
  if (!ip) {
    if (refused != nullptr && state.exists && state.up) *refused = RefusedAddress(state, ipv4);
    return std::string();  // the last choice stays, should it come back
  }
  chosen_[key] = *ip;
  return FormatIp(*ip);
}

AddressWatcher::AddressWatcher() {
  // Non-blocking, because Drain reads until the queue is empty and would otherwise hang on its
  // last recv.
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd_);
    // A negative descriptor marks the failed subscription: Drain then reports nothing and the
    // destructor closes nothing.
    fd_ = -1;
  }
}

AddressWatcher::~AddressWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

bool AddressWatcher::Drain() {
  if (fd_ < 0) return false;
  bool any = false;
  // The contents are discarded unread, so a notification cut off at this size does no harm.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      any = true;  // notifications were lost: read the addresses again
      continue;
    }
    // Normally reached with EAGAIN, once the queue is empty; other errors end the loop too,
    // keeping what was seen so far.
    return any;
  }
}

}  // namespace vorla
