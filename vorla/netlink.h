// A network interface's addresses as the kernel reports them through
// rtnetlink (see rtnetlink(7)), the rules that pick the public address of
// each family, and a subscription to the kernel's notifications of address
// and link changes.
#ifndef VORLA_NETLINK_H_
#define VORLA_NETLINK_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorla/address.h"
#include "vorla/error.h"

namespace vorla {

// One address of an interface, from an RTM_NEWADDR message.
struct InterfaceAddress {
  IpBytes address{};  // IPv4 in IPv4-mapped form
  bool ipv4 = false;
  uint8_t scope = 0;   // RT_SCOPE_*
  uint32_t flags = 0;  // IFA_F_*: from IFA_FLAGS when present, else the header's byte
  // Seconds from IFA_CACHEINFO; kForever for a permanent address (and when
  // the message carries no lifetimes).
  uint32_t preferredLifetime = kForever;
  static constexpr uint32_t kForever = 0xFFFFFFFF;
};

struct InterfaceState {
  bool exists = false;
  bool up = false;                          // IFF_UP
  std::vector<InterfaceAddress> addresses;  // both families, in the kernel's order
};

// Reads interface `name`'s flags and addresses. Errors: netlink could not
// be spoken; a missing interface is not an error (exists is false).
std::pair<InterfaceState, Error> ReadInterface(const std::string& name);

// The addresses of interface `index` in `messages`, rtnetlink messages as
// an address dump's reply carries them; anything malformed is skipped.
std::vector<InterfaceAddress> ParseAddressMessages(std::string_view messages, int index);

// True for an IPv4 address outside 0/8, 10/8, 100.64/10, 127/8, 169.254/16,
// 172.16/12, 192.168/16, 224/4 and 240/4.
bool IsPublicIpv4(const IpBytes& ip);

// The first public IPv4 address of `addresses`, if any.
std::optional<IpBytes> ChooseIpv4(const std::vector<InterfaceAddress>& addresses);

// The IPv6 address to publish of `addresses`, if any. Candidates: global
// scope; not link-local (fe80::/10), unique-local (fc00::/7), loopback,
// unspecified, IPv4-mapped, documentation (2001:db8::/32, 3fff::/20) or
// multicast; not tentative, DAD-failed or deprecated (nor a preferred
// lifetime of 0); and not temporary (privacy) while a non-temporary one is
// a candidate. `previous`, the address chosen last time, is kept while it is
// a candidate, so that lifetimes that count down and are refreshed never
// move the choice between two stable addresses. Otherwise the longest
// preferred lifetime wins (a permanent address counting as infinite), then
// the kernel's order.
std::optional<IpBytes> ChooseIpv6(const std::vector<InterfaceAddress>& addresses,
                                  const std::optional<IpBytes>& previous = std::nullopt);

// The public address of `state` for one family, or nullopt when the
// interface is missing, down, or has none; `previous` as for ChooseIpv6.
std::optional<IpBytes> ChooseAddress(const InterfaceState& state, bool ipv4,
                                     const std::optional<IpBytes>& previous = std::nullopt);

// The public address of `state` for one family, in canonical text, or empty
// when there is none (ChooseAddress without a previous choice).
std::string ChosenAddress(const InterfaceState& state, bool ipv4);

// Why the first address of one family of `state` that the publishing rule
// refuses (vorla/reachable: IPv6's documentation blocks among them) is
// refused: "192.0.0.2 is not globally reachable (192.0.0.0/29, ...)";
// empty when there is none. Of IPv6, only addresses of global scope count
// (every interface has a link-local one).
std::string RefusedAddress(const InterfaceState& state, bool ipv4);

// The addresses chosen on interfaces, each family's kept as ChooseIpv6
// keeps `previous`: the one place where the main loop (which starts a pass
// when the choice changes) and the passes (which publish it) read an
// interface. Safe for concurrent use.
class InterfaceChoice {
 public:
  // Interface `name`'s address of the family now, in canonical text; empty
  // when there is none or it cannot be read, and then `*refused` (if given)
  // is why the interface's first address of the family that vorla may not
  // publish is refused (RefusedAddress), or empty. Remembers what it chose.
  std::string Read(const std::string& name, bool ipv4, std::string* refused = nullptr);

 private:
  std::mutex mu_;
  std::map<std::string, IpBytes> chosen_;  // guarded by mu_; by family and name
};

// A subscription to the kernel's address and link notifications.
class AddressWatcher {
 public:
  AddressWatcher();
  ~AddressWatcher();
  AddressWatcher(const AddressWatcher&) = delete;
  AddressWatcher& operator=(const AddressWatcher&) = delete;

  // The socket to wait on; negative when the subscription failed.
  int fd() const { return fd_; }
  // Reads every queued notification without blocking; true when any came,
  // or when some were lost (the socket's buffer ran full), so that the
  // caller reads the addresses again.
  bool Drain();

 private:
  int fd_ = -1;
};

}  // namespace vorla

#endif  // VORLA_NETLINK_H_
