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
      {"home.example.org", "203.0.113.010", nullptr, 400, "myip: not an IPv4 or IPv6 address\n"},
      {"home.example.org", "10.1.2.3", nullptr, 400,
       "myip: not a public address: 10.1.2.3 is not globally reachable (10.0.0.0/8, private "
       "use)\n"},
      {"home.example.org", "100.64.0.1", nullptr, 400,
       "myip: not a public address: 100.64.0.1 is not globally reachable (100.64.0.0/10, shared "
       "address space)\n"},
      {"home.example.org", "192.0.0.2", nullptr, 400,
       "myip: not a public address: 192.0.0.2 is not globally reachable (192.0.0.0/29, IPv4 "
       "service continuity prefix, DS-Lite)\n"},
      {"home.example.org", "198.18.0.1", nullptr, 400,
       "myip: not a public address: 198.18.0.1 is not globally reachable (198.18.0.0/15, "
       "benchmarking)\n"},
      {"home.example.org", "240.0.0.1", nullptr, 400,
       "myip: not a public address: 240.0.0.1 is not globally reachable (240.0.0.0/4, reserved)\n"},
      {"home.example.org", "2001:db8::1", nullptr, 400,
       "myip: not a public address: 2001:db8::1 is not globally reachable (2001:db8::/32, "
       "documentation)\n"},
      {"home.example.org", "2001:2::1", nullptr, 400,
       "myip: not a public address: 2001:2::1 is not globally reachable (2001:2::/48, "
       "benchmarking)\n"},
      {"home.example.org", "100::1", nullptr, 400,
       "myip: not a public address: 100::1 is not globally reachable (100::/64, discard-only)\n"},
      {"home.example.org", "fd00::1", nullptr, 400,
       "myip: not a public address: fd00::1 is not globally reachable (fc00::/7, unique-local)\n"},
      {"home.example.org", "fe80::1", nullptr, 400,
       "myip: not a public address: fe80::1 is not globally reachable (fe80::/10, link-local "
       "unicast)\n"},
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
// Five failures within the window bar an address's wrong credentials; the
// right ones always pass and clear the address; no credentials are still
// challenged.
TEST(PushGate, AbuseBarsWrongCredentialsOnly) {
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
  EXPECT_EQ("abuse\n", gate.Admit("a", kWrong, true)->body);
  EXPECT_EQ(401, gate.Admit("a", "", false)->status);
  EXPECT_FALSE(gate.Admit("a", kRight, true));  // the router behind the same address
  EXPECT_EQ("badauth\n", gate.Admit("a", kWrong, true)->body);  // cleared
  // The bar lasts the window from the failure that set it.
  for (int i = 0; i < 4; ++i) gate.Admit("b", kWrong, true);
  EXPECT_EQ("badauth\n", gate.Admit("b", kWrong, true)->body);
  clock.Advance(std::chrono::minutes(9));
  EXPECT_EQ("abuse\n", gate.Admit("b", kWrong, true)->body);
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ("badauth\n", gate.Admit("b", kWrong, true)->body);
  // Failures further apart than the window never bar.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ("badauth\n", gate.Admit("c", kWrong, true)->body);
    clock.Advance(std::chrono::minutes(3));
  }
}

// An IPv6 client is counted by its /64; the table keeps the addresses that
// failed last, kAbuseAddresses of them.
TEST(PushGate, AddressesCountedAndBounded) {
  testing_support::FakeClock clock;
  PushGate gate(clock);
  gate.Configure("vorla", "push-password-0123456789");
  std::string host(16, '\x20');
  for (int i = 0; i < 5; ++i) {
    host[15] = static_cast<char>(i);  // another address in the same /64
    gate.Admit(host, kWrong, true);
  }
  host[15] = 9;
  EXPECT_EQ("abuse\n", gate.Admit(host, kWrong, true)->body);
  host[7] = 1;  // the next /64
  EXPECT_EQ("badauth\n", gate.Admit(host, kWrong, true)->body);

  // Four failures from the first address, then one from each of
  // kAbuseAddresses others: the first is forgotten, its fifth does not bar.
  auto v4 = [](uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  };
  for (int i = 0; i < 4; ++i) gate.Admit(v4(1), kWrong, true);
  for (uint32_t n = 2; n < 2 + kAbuseAddresses; ++n) gate.Admit(v4(n), kWrong, true);
  EXPECT_EQ("badauth\n", gate.Admit(v4(1), kWrong, true)->body);
  EXPECT_EQ("badauth\n", gate.Admit(v4(1), kWrong, true)->body);
  // An address that failed lately is still counted.
  for (int i = 0; i < 4; ++i) gate.Admit(v4(kAbuseAddresses), kWrong, true);
  EXPECT_EQ("abuse\n", gate.Admit(v4(kAbuseAddresses), kWrong, true)->body);
}

}  // namespace
}  // namespace vorla
