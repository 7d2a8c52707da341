// Which addresses vorla may publish: the one rule pushes, interface sources
// and echo answers share.
//
// Refused: every block IANA's special-purpose address registries (IPv4 and
// IPv6, docs/reachable.md lists them with their source) mark as not
// globally reachable, multicast, and for IPv6 whatever lies outside global
// unicast (2000::/3), link-local and unique-local addresses among it. An
// IPv4-mapped address is the IPv4 address it maps, and judged as one (an
// echo service on a dual-stack socket writes IPv4 peers so); a caller that
// needs IPv6 refuses it itself. The documentation blocks (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32, 3fff::/20) are taken or
// refused as the caller says: no real echo service or router hands them
// out, and test set-ups use them.
#ifndef VORLA_REACHABLE_H_
#define VORLA_REACHABLE_H_

#include <optional>
#include <string>

#include "vorla/address.h"

namespace vorla {

// What becomes of the documentation blocks.
enum class Documentation {
  kTaken,      // both families' (echo answers)
  kIpv4Taken,  // IPv4's; IPv6's refused (interfaces, pushes)
};

// The block that keeps `ip` from being published, as text ("198.18.0.0/15,
// benchmarking"), or nullopt when it may be.
std::optional<std::string> UnreachableBlock(const IpBytes& ip, Documentation documentation);

// Why `ip` may not be published, for a lookup's failure or a refused push:
// "198.18.0.1 is in 198.18.0.0/15 (benchmarking), not globally reachable".
std::string UnreachableReason(const IpBytes& ip, const std::string& block);

}  // namespace vorla

#endif  // VORLA_REACHABLE_H_
