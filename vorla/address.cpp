// Parsing and canonical formatting of IP address text.
#include "vorla/address.h"

#include <cstdio>

namespace vorla {
namespace {

constexpr IpBytes kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses dotted-decimal IPv4 filling the whole of `text` into out[0..3].
bool parseIpv4(std::string_view text, uint8_t* out) {
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      // Checked after each digit, so a long run of digits is refused before the value could
      // overflow.
      if (value > 255) return false;
      ++digits;
    }
    // "010" is 8 to some readers and 10 to others: refused.
    if (digits == 0 || (digits > 1 && text[0] == '0')) return false;
    out[field] = static_cast<uint8_t>(value);
    text.remove_prefix(digits);
  }
  return text.empty();
}

// Groups are written from the front as if "::" took no room. Only its position is kept, and the
// groups after it are moved to the end once their number is known.
std::optional<IpBytes> parseIpv6(std::string_view text) {
  IpBytes ip{};
  int groups = 0;     // 16-bit groups written so far
  int ellipsis = -1;  // group index where "::" stands
  if (text.starts_with("::")) {
    ellipsis = 0;
    text.remove_prefix(2);
  }
  while (!text.empty() && groups < 8) {
    size_t len = 0;
    unsigned value = 0;
    // A fifth digit is read only so that the length check below can refuse the group; longer runs
    // stop there.
    while (len < text.size() && len < 5 && hexValue(text[len]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexValue(text[len]));
      ++len;
    }
    if (len == 0 || len > 4) return std::nullopt;
    if (len < text.size() && text[len] == '.') {
      // A trailing IPv4 part fills the last two groups.
      if (groups > 6) return std::nullopt;
      // The text still starts at the digits just read as hexadecimal, so they are read again as
      // the first decimal field. Nothing may follow the IPv4 part.
      if (!parseIpv4(text, &ip[2 * groups])) return std::nullopt;
      groups += 2;
      text = {};
      break;
    }
    ip[2 * groups] = static_cast<uint8_t>(value >> 8);
    ip[2 * groups + 1] = static_cast<uint8_t>(value);
    ++groups;
    text.remove_prefix(len);
    if (text.empty()) break;
    if (text.front() != ':') return std::nullopt;
    text.remove_prefix(1);
    if (!text.empty() && text.front() == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = groups;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;  // a single trailing ":"
    }
  }
  // Text left over here means more than eight groups.
  if (!text.empty()) return std::nullopt;
  if (ellipsis >= 0) {
    if (groups >= 8) return std::nullopt;  // "::" must stand for at least one group
    int shift = 8 - groups;
    // Runs from the last group down, since source and target may overlap. For "1::2:3", groups is
    // 3, ellipsis 1 and shift 5: group 2 moves to 7, group 1 to 6, and then groups 1 to 5 are
    // zeroed.
    for (int g = groups - 1; g >= ellipsis; --g) {
      ip[2 * (g + shift)] = ip[2 * g];
      ip[2 * (g + shift) + 1] = ip[2 * g + 1];
    }
    for (int g = ellipsis; g < ellipsis + shift; ++g) ip[2 * g] = ip[2 * g + 1] = 0;
  } else if (groups != 8) {
    return std::nullopt;
  }
  return ip;
}

}  // namespace

std::optional<IpBytes> ParseIp(std::string_view text) {
  size_t mark = text.find_first_of(".:");
  if (mark == std::string_view::npos) return std::nullopt;
  if (text[mark] == ':') return parseIpv6(text);
  IpBytes ip = kMappedPrefix;
  if (!parseIpv4(text, &ip[12])) return std::nullopt;
  return ip;
}

bool SameAddress(std::string_view a, std::string_view b) {
  // Comparing the text first lets two equal strings match even when neither parses, two empty ones
  // included.
  if (a == b) return true;
  std::optional<IpBytes> x = ParseIp(a), y = ParseIp(b);
  return x && y && *x == *y;
}

bool IsIpv4(const IpBytes& ip) {
  for (int i = 0; i < 12; ++i) {
    if (ip[i] != kMappedPrefix[i]) return false;
  }
  return true;
}

std::string FormatIp(const IpBytes& ip) {
  char buf[64];
  if (IsIpv4(ip)) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[12], ip[13], ip[14], ip[15]);
    return buf;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (ip[2 * g] << 8) | ip[2 * g + 1];
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1". A lone zero group stays "0".
    if (g - start >= 2 && g - start > bestLen) {
      bestStart = start;
      bestLen = g - start;
    }
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      // One less than the run, because the loop's own increment steps over the last zero group.
      g += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out += buf;
  }
  return out;
}

std::pair<Ip6Suffix, std::string> ParseIp6Suffix(std::string_view text) {
  Ip6Suffix out;
  size_t slash = text.find('/');
  std::string_view address = text.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view length = text.substr(slash + 1);
    int bits = 0;
    // Three digits at most keep the sum below 1000, so it cannot overflow. Leading zeros pass:
    // "064" is 64.
    bool digits = !length.empty() && length.size() <= 3;
    for (char c : length) {
      digits = digits && c >= '0' && c <= '9';
      if (digits) bits = bits * 10 + (c - '0');
    }
    if (!digits || bits < 1 || bits > 127) {
      return {out, "the prefix length after / must be a whole number from 1 to 127"};
    }
    out.bits = bits;
  }
  // ParseIp alone would also take dotted IPv4, hence the test for a colon first.
  std::optional<IpBytes> ip =
      address.find(':') == std::string_view::npos ? std::nullopt : ParseIp(address);
  if (!ip) return {out, "not an IPv6 address"};
  for (int bit = 0; bit < out.bits; ++bit) {
    // Bit 0 is the top bit of byte 0. With 64 bits "::1" passes, while "2001:db8::1" is refused at
    // bit 2.
    if ((*ip)[bit / 8] & (0x80 >> (bit % 8))) {
      return {out, "has bits set within the prefix length (the host's own part)"};
    }
  }
  out.suffix = *ip;
  return {out, std::string()};
}

IpBytes WithSuffix(const IpBytes& host, const Ip6Suffix& suffix) {
  IpBytes out = suffix.suffix;
  // Works bit by bit because the prefix may end inside a byte. With 60 bits, bytes 0 to 6 are the
  // host's, and byte 7 mixes both: host 0xab and suffix 0x05 give 0xa5.
  for (int bit = 0; bit < suffix.bits; ++bit) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    out[bit / 8] = static_cast<uint8_t>((out[bit / 8] & ~mask) | (host[bit / 8] & mask));
  }
  return out;
}

}  // namespace vorla
