// IP address text: strict parsing and canonical formatting.
//
// Accepted forms: IPv4 in dotted-decimal (four decimal fields of at most
// 255, without leading zeros: "010" is octal to some readers, so the text
// is refused rather than guessed) and IPv6 in any textual
// form of RFC 4291, including a trailing dotted IPv4 part. Zones, brackets,
// ports and surrounding white space are not accepted. The first "." or ":"
// of the text decides which family it must be.
#ifndef VORLA_ADDRESS_H_
#define VORLA_ADDRESS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorla {

// An address as 16 bytes; IPv4 addresses are held in IPv4-mapped form
// (::ffff:a.b.c.d), so they and the mapped IPv6 addresses are one kind.
using IpBytes = std::array<uint8_t, 16>;

// Parses `text` as a whole; nullopt when it is not an address.
std::optional<IpBytes> ParseIp(std::string_view text);

// Canonical text: dotted decimal without leading zeros for IPv4 and
// IPv4-mapped addresses; otherwise eight lower-case hexadecimal groups
// without leading zeros, the first longest run of two or more zero groups
// written "::".
std::string FormatIp(const IpBytes& ip);

// Whether `a` and `b` name the same address ("2001:DB8::0:1" and
// "2001:db8::1"), or are the same text when either is no address.
bool SameAddress(std::string_view a, std::string_view b);

// True for an IPv4 (or IPv4-mapped) address.
bool IsIpv4(const IpBytes& ip);

// An `ip6_suffix`: another host's address bits after a prefix of `bits`.
struct Ip6Suffix {
  IpBytes suffix{};
  int bits = 64;
  bool operator==(const Ip6Suffix&) const = default;
};

// Parses "ADDRESS[/N]": ADDRESS in IPv6 text (with at least one ":"), N
// from 1 to 127 (64 when left out), and no bit of ADDRESS set within its
// first N. The error says which of these fails, never the text.
std::pair<Ip6Suffix, std::string> ParseIp6Suffix(std::string_view text);

// The first `suffix.bits` bits of `host`, then the rest of `suffix.suffix`.
IpBytes WithSuffix(const IpBytes& host, const Ip6Suffix& suffix);

}  // namespace vorla

#endif  // VORLA_ADDRESS_H_
