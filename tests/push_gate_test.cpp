// The door of routers' pushes: the query's rules, the credentials, the
// challenge and the abuse bar.
#include "vorla/push_gate.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace vorla {
namespace {

TEST(ParsePushQuery, NamesAndAddresses) {
  struct Case {
    const char *hostname, *myip, *myipv6;
    int status;        // 0: taken
    const char* body;  // the answer's, or "V4|V6" of the query taken
  } cases[] = {
      {"home.example.org", "203.0.113.5", nullptr, 0, "203.0.113.5|"},
      {"home.example.org", "203.0.113.5,", nullptr, 0, "203.0.113.5|"},
      {"home.example.org", "203.0.113.5,2001:4860::1", nullptr, 0, "203.0.113.5|2001:4860::1"},
      {"home.example.org", "", "2001:4860:0:0::1", 0, "|2001:4860::1"},
      {"home.example.org,,www.example.org,", "203.0.113.5", nullptr, 0, "203.0.113.5|"},
      {"家.example.org", "203.0.113.5", nullptr, 0, "203.0.113.5|"},
      {nullptr, "203.0.113.5", nullptr, 200, "notfqdn\n"},
      {",", "203.0.113.5", nullptr, 200, "notfqdn\n"},
      {"home", "203.0.113.5", nullptr, 200, "notfqdn\n"},
      {"home..example.org", "203.0.113.5", nullptr, 200, "notfqdn\n"},
      {"home example.org", "203.0.113.5", nullptr, 200, "notfqdn\n"},
      {"home.example.org", nullptr, nullptr, 400, "myip is missing: send the address to publish\n"},
      {"home.example.org", "1.2.3", nullptr, 400, "myip: not an IPv4 or IPv6 address\n"},
      {"home.example.org", "203.0.113.5,203.0.113.6", nullptr, 400,
       "myip: two addresses of one family\n"},
      {"home.example.org", "10.1.2.3", nullptr, 400, "myip: not a public address\n"},
      {"home.example.org", "100.64.0.1", nullptr, 400, "myip: not a public address\n"},
      {"home.example.org", "2001:db8::1", nullptr, 400, "myip: not a public address\n"},
      {"home.example.org", "fd00::1", nullptr, 400, "myip: not a public address\n"},
      {"home.example.org", "fe80::1", nullptr, 400, "myip: not a public address\n"},
  };
  for (const Case& c : cases) {
    auto [query, answer] = ParsePushQuery(c.hostname, c.myip, c.myipv6);
    SCOPED_TRACE(c.hostname ? c.hostname : "(none)");
    if (c.status == 0) {
      ASSERT_FALSE(answer) << answer->body;
      EXPECT_EQ(c.body, query.v4 + "|" + query.v6);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_EQ(c.status, answer->status);
      EXPECT_EQ(c.body, answer->body);
    }
  }
  std::string many;
  for (int i = 0; i < 21; ++i) many += "h" + std::to_string(i) + ".example.org,";
  EXPECT_EQ("numhost\n", ParsePushQuery(many.c_str(), "203.0.113.5", nullptr).second->body);
  many.resize(many.rfind(',', many.size() - 2));  // 20 names
  EXPECT_EQ(20u, ParsePushQuery(many.c_str(), "203.0.113.5", nullptr).first.names.size());
}

// "vorla:push-password-0123456789" and others, in Base64.
constexpr char kRight[] = "Basic dm9ybGE6cHVzaC1wYXNzd29yZC0wMTIzNDU2Nzg5";
constexpr char kWrong[] = "Basic dm9ybGE6d3Jvbmc=";  // vorla:wrong

TEST(PushGate, CredentialsAndTheChallenge) {
  testing_support::FakeClock clock;
  PushGate gate(clock);
  gate.Configure("vorla", "push-password-0123456789");
  EXPECT_FALSE(gate.Admit("a", kRight, true));
  EXPECT_FALSE(gate.Admit("a", "basic   dm9ybGE6cHVzaC1wYXNzd29yZC0wMTIzNDU2Nzg5 ", true));
  std::optional<StatusReply> challenge = gate.Admit("a", "", false);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(401, challenge->status);
  EXPECT_EQ("Basic realm=\"vorla\"", challenge->challenge);
  for (const char* bad : {kWrong, "Bearer x", "Basic", "Basic !!!!",
                          "Basic dm9ybGE=", "Basic dm9ybGE6cHVzaC1wYXNzd29yZC0wMTIzNDU2Nzg", ""}) {
    std::optional<StatusReply> refused = gate.Admit(std::string("b") + bad, bad, true);
    ASSERT_TRUE(refused) << bad;
    EXPECT_EQ("badauth\n", refused->body) << bad;
  }
  // Another password after a reload.
  gate.Configure("router", "another-password-0123");
  EXPECT_TRUE(gate.Admit("a", kRight, true));
}

// Five failures within ten minutes bar the address for ten minutes, the
// right password unchecked; challenges do not count; others are not barred.
TEST(PushGate, AbuseBarsOneAddress) {
  testing_support::FakeClock clock;
  PushGate gate(clock);
  gate.Configure("vorla", "push-password-0123456789");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(401, gate.Admit("a", "", false)->status);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ("badauth\n", gate.Admit("a", kWrong, true)->body);
    clock.Advance(std::chrono::minutes(2));
  }
  // The first failure is now 8 minutes old: the fifth bars.
  EXPECT_EQ("badauth\n", gate.Admit("a", kWrong, true)->body);
  EXPECT_EQ("abuse\n", gate.Admit("a", kRight, true)->body);
  EXPECT_FALSE(gate.Admit("b", kRight, true));
  clock.Advance(std::chrono::minutes(10));
  EXPECT_FALSE(gate.Admit("a", kRight, true));
  // Failures further apart than the window never bar.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ("badauth\n", gate.Admit("c", kWrong, true)->body);
    clock.Advance(std::chrono::minutes(3));
  }
  EXPECT_FALSE(gate.Admit("c", kRight, true));
}

}  // namespace
}  // namespace vorla
