// The special-purpose blocks, as IANA's registries list them.
#include "vorla/reachable.h"

#include <cstdint>
#include <vector>

namespace vorla {
namespace {

enum class Kind {
  kReachable,      // globally reachable (or "N/A": left as any address)
  kUnreachable,    // not globally reachable
  kDocumentation,  // documentation: not globally reachable, taken where the caller says
};

struct Block {
  const char* prefix;  // the block's address
  int bits;            // its length, as written (IPv4's out of 32)
  const char* name;
  Kind kind;
};

// IANA IPv4 Special-Purpose Address Registry, and multicast (224.0.0.0/4,
// the multicast registry's).
constexpr Block kIpv4Blocks[] = {
    {"0.0.0.0", 8, "this network", Kind::kUnreachable},
    {"10.0.0.0", 8, "private use", Kind::kUnreachable},
    {"100.64.0.0", 10, "shared address space", Kind::kUnreachable},
    {"127.0.0.0", 8, "loopback", Kind::kUnreachable},
    {"169.254.0.0", 16, "link local", Kind::kUnreachable},
    {"172.16.0.0", 12, "private use", Kind::kUnreachable},
    {"192.0.0.0", 24, "IETF protocol assignments", Kind::kUnreachable},
    {"192.0.0.0", 29, "IPv4 service continuity prefix, DS-Lite", Kind::kUnreachable},
    {"192.0.0.8", 32, "IPv4 dummy address", Kind::kUnreachable},
    {"192.0.0.9", 32, "port control protocol anycast", Kind::kReachable},
    {"192.0.0.10", 32, "traversal using relays around NAT anycast", Kind::kReachable},
    {"192.0.0.170", 32, "NAT64/DNS64 discovery", Kind::kUnreachable},
    {"192.0.0.171", 32, "NAT64/DNS64 discovery", Kind::kUnreachable},
    {"192.0.2.0", 24, "documentation, TEST-NET-1", Kind::kDocumentation},
    {"192.168.0.0", 16, "private use", Kind::kUnreachable},
    {"198.18.0.0", 15, "benchmarking", Kind::kUnreachable},
    {"198.51.100.0", 24, "documentation, TEST-NET-2", Kind::kDocumentation},
    {"203.0.113.0", 24, "documentation, TEST-NET-3", Kind::kDocumentation},
    {"224.0.0.0", 4, "multicast", Kind::kUnreachable},
    {"240.0.0.0", 4, "reserved", Kind::kUnreachable},
    {"255.255.255.255", 32, "limited broadcast", Kind::kUnreachable},
};

// IANA IPv6 Special-Purpose Address Registry and multicast (ff00::/8); of
// what lies outside global unicast (2000::/3, all refused), the blocks a
// reason names. (IPv4-mapped addresses are IPv4 addresses to IpBytes, and
// judged as those.)
constexpr Block kIpv6Blocks[] = {
    {"::", 128, "unspecified address", Kind::kUnreachable},
    {"::1", 128, "loopback", Kind::kUnreachable},
    {"64:ff9b:1::", 48, "local-use IPv4/IPv6 translation", Kind::kUnreachable},
    {"100::", 64, "discard-only", Kind::kUnreachable},
    {"100:0:0:1::", 64, "dummy IPv6 prefix", Kind::kUnreachable},
    {"5f00::", 16, "segment routing SIDs", Kind::kUnreachable},
    {"fc00::", 7, "unique-local", Kind::kUnreachable},
    {"fe80::", 10, "link-local unicast", Kind::kUnreachable},
    {"ff00::", 8, "multicast", Kind::kUnreachable},
    {"2001::", 23, "IETF protocol assignments", Kind::kUnreachable},
    {"2001::", 32, "TEREDO", Kind::kReachable},
    {"2001:1::1", 128, "port control protocol anycast", Kind::kReachable},
    {"2001:1::2", 128, "traversal using relays around NAT anycast", Kind::kReachable},
    {"2001:1::3", 128, "DNS-SD service registration protocol anycast", Kind::kReachable},
    {"2001:2::", 48, "benchmarking", Kind::kUnreachable},
    {"2001:3::", 32, "AMT", Kind::kReachable},
    {"2001:4:112::", 48, "AS112-v6", Kind::kReachable},
    {"2001:10::", 28, "deprecated ORCHID", Kind::kUnreachable},
    {"2001:20::", 28, "ORCHIDv2", Kind::kReachable},
    {"2001:30::", 28, "drone remote ID protocol entity tags", Kind::kReachable},
    {"2001:db8::", 32, "documentation", Kind::kDocumentation},
    {"3fff::", 20, "documentation", Kind::kDocumentation},
};

bool within(const IpBytes& ip, const IpBytes& prefix, int bits) {
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((ip[byte] >> bit) & 1) != ((prefix[byte] >> bit) & 1)) return false;
  }
  return true;
}

// A table's blocks with their prefixes parsed, once (the prefixes are
// written above as text, to be read as the registries write them).
struct Parsed {
  IpBytes prefix;
  int bits;  // out of 128
  const Block* block;
};
template <size_t N>
std::vector<Parsed> parse(const Block (&table)[N], int offset) {
  std::vector<Parsed> out;
  for (const Block& block : table)
    out.push_back({*ParseIp(block.prefix), block.bits + offset, &block});
  return out;
}

}  // namespace

std::optional<std::string> UnreachableBlock(const IpBytes& ip, Documentation documentation) {
  static const std::vector<Parsed> ipv4 = parse(kIpv4Blocks, 96), ipv6 = parse(kIpv6Blocks, 0);
  const bool v4 = IsIpv4(ip);
  const Block* best = nullptr;
  int bestBits = -1;
  for (const Parsed& entry : v4 ? ipv4 : ipv6) {
    if (entry.bits <= bestBits || !within(ip, entry.prefix, entry.bits)) continue;
    best = entry.block;
    bestBits = entry.bits;
  }
  if (best == nullptr) {
    if (v4 || (ip[0] & 0xE0) == 0x20) return std::nullopt;
    return std::string("outside global unicast, 2000::/3");
  }
  if (best->kind == Kind::kReachable) return std::nullopt;
  if (best->kind == Kind::kDocumentation && (documentation == Documentation::kTaken || v4)) {
    return std::nullopt;
  }
  return std::string(best->prefix) + "/" + std::to_string(best->bits) + ", " + best->name;
}

std::string UnreachableReason(const IpBytes& ip, const std::string& block) {
  return FormatIp(ip) + " is not globally reachable (" + block + ")";
}

}  // namespace vorla
