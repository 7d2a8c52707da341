/*
 * Pins the address text rules with tables of inputs and expected results, one loop per table.
 * Accepted texts go through ParseIp and back out of FormatIp, so parsing and canonical form are
 * checked together. The suffix rows build on both functions, so a break in either shows up there
 * too. The tests share no state and can run in any order.
 */
#include "vorla/address.h"

#include <gtest/gtest.h>

namespace vorla {
namespace {

TEST(ParseIp, AcceptedFormsInCanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.2.0", "10.0.2.0"},
      {"::FFFF:192.0.2.1", "192.0.2.1"},
      {"::ffff:c000:201", "192.0.2.1"},
      {"0:0:0:0:0:ffff:192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:0:0:1:0:0", "2001:db8::1:0:0"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run, not the first
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // one zero group stays
      {"2001:0db8::0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const Case& c : cases) {
    std::optional<IpBytes> ip = ParseIp(c.in);
    // Stops the test at a row that fails to parse, because the next line dereferences the
    // optional.
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(c.out, FormatIp(*ip)) << c.in;
  }
}

// The whole text must be an address: spaces, ports, brackets and zone names are not stripped.
// Leading zeros are refused in dotted parts, though hex groups may have them. A dotted tail counts
// as two groups, so seven groups before it make nine.
TEST(ParseIp, RejectedForms) {
  const char* cases[] = {
      "",
      "localhost",
      "1234",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.256",
      "1.2.3.4.",
      ".1.2.3.4",
      "1..2.3",
      "1.2.3.4:80",
      "1.2.3.-4",
      "+1.2.3.4",
      " 1.2.3.4",
      "1.2.3.4\n",
      "1.2.3.0x4",
      "203.0.113.010",  // octal to some readers
      "010.1.2.3",
      "00.1.2.3",
      "::ffff:192.0.2.01",
      "[::1]",
      "[::1]:80",
      "fe80::1%eth0",
      ":1",
      "1:",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1::2::3",
      ":::",
      "1:::2",
      "12345::",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "g::1",
      "::ffff:1.2.3",
      "::ffff:1.2.3.4:5",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1.2.3.4::",
      "<html>1.2.3.4</html>",
  };
  for (const char* c : cases) EXPECT_FALSE(ParseIp(c)) << c;
}

// ip6_suffix: the first N bits of the host's address, then the rest of the
// suffix.
TEST(Ip6Suffix, Computations) {
  // A suffix without a length behaves as /64, as the first two rows show. A length may split a
  // group: with /56, host group abcd keeps ab and takes ff from the suffix, giving abff.
  struct Case {
    const char* host;
    const char* suffix;
    const char* value;
  } cases[] = {
      {"2409:8a00:1:2:3:4:5:6", "::211:32ff:fe12:3456", "2409:8a00:1:2:211:32ff:fe12:3456"},
      {"2409:8a00:1:2:3:4:5:6", "::211:32ff:fe12:3456/64", "2409:8a00:1:2:211:32ff:fe12:3456"},
      {"2409:8a00:1:ab:3:4:5:6", "0:0:0:2::10/56", "2409:8a00:1:2::10"},
      {"2409:8a00:1:abcd:3:4:5:6", "0:0:0:ff::10/56", "2409:8a00:1:abff::10"},
      {"2409:8a00:12:ab:3:4:5:6", "0:0:0:1::1/48", "2409:8a00:12:1::1"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::/64", "ffff:ffff:ffff:ffff::"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::1/1", "8000::1"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::/127",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"2409:8a00::7", "::1/127", "2409:8a00::7"},
      {"2409:8a00::7", "::/127", "2409:8a00::6"},
      {"::", "7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/1",
       "7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    auto [suffix, problem] = ParseIp6Suffix(c.suffix);
    ASSERT_EQ("", problem) << c.suffix;
    // The host is dereferenced unchecked, so a new row needs one that ParseIp accepts.
    EXPECT_EQ(c.value, FormatIp(WithSuffix(*ParseIp(c.host), suffix))) << c.host << " " << c.suffix;
  }
  // With /56, group 0100 is refused because its high byte lies in bits 49 to 56.
  struct Bad {
    const char* suffix;
    const char* problem;
  } bad[] = {
      {"", "not an IPv6 address"},
      {"192.0.2.1", "not an IPv6 address"},
      {"::1/", "the prefix length after / must be a whole number from 1 to 127"},
      {"::1/0", "the prefix length after / must be a whole number from 1 to 127"},
      {"::1/128", "the prefix length after / must be a whole number from 1 to 127"},
      {"::1/64/1", "the prefix length after / must be a whole number from 1 to 127"},
      {"::1/+6", "the prefix length after / must be a whole number from 1 to 127"},
      {"host::1", "not an IPv6 address"},
      {"1::1", "has bits set within the prefix length (the host's own part)"},
      {"0:0:0:100::1/56", "has bits set within the prefix length (the host's own part)"},
      {"::2/127", "has bits set within the prefix length (the host's own part)"},
  };
  // Messages are compared in full, so rewording one means changing its rows.
  for (const Bad& b : bad) EXPECT_EQ(b.problem, ParseIp6Suffix(b.suffix).second) << b.suffix;
}

}  // namespace
}  // namespace vorla
