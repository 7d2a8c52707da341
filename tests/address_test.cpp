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
      {"010.001.002.003", "10.1.2.3"},
      {"0000000010.1.2.3", "10.1.2.3"},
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
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(c.out, FormatIp(*ip)) << c.in;
  }
}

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

}  // namespace
}  // namespace vorla
