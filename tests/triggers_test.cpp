#include "vorla/triggers.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/mock_dnspod.h"
#include "vorla/dnspod.h"
#include "vorla/pass.h"

namespace vorla {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing_support::FakeClock;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::MockDnspod;

Clock::TimePoint At(Clock::TimePoint::duration d) { return Clock::TimePoint(d); }

TEST(PassTriggers, TheHoldDown) {
  PassTriggers t(At(seconds(0)), seconds(30));
  t.PassStarted(At(seconds(0)));
  EXPECT_TRUE(t.AddressChanged(At(seconds(5))));  // the first change: at once
  EXPECT_FALSE(t.AddressChanged(At(milliseconds(5500))));
  EXPECT_FALSE(t.AddressChanged(At(milliseconds(5800))));  // folded into the waiting one
  EXPECT_EQ(At(seconds(6)), t.NextDue());                  // 1 s after the last pass
  EXPECT_FALSE(t.Due(At(milliseconds(5999))));
  EXPECT_TRUE(t.Due(At(seconds(6))));
  EXPECT_FALSE(t.AddressChanged(At(milliseconds(6100))));
  EXPECT_EQ(At(seconds(8)), t.NextDue());  // doubled: 2 s
  EXPECT_TRUE(t.Due(At(seconds(8))));
  EXPECT_EQ(At(seconds(30)), t.NextDue());  // nothing waits: the next tick
  EXPECT_FALSE(t.AddressChanged(At(seconds(9))));
  EXPECT_EQ(At(seconds(12)), t.NextDue());  // 4 s
  // A tick reads the interface too: the waiting change is covered by it.
  PassTriggers ticked(At(seconds(0)), seconds(30));
  ticked.PassStarted(At(seconds(0)));
  EXPECT_TRUE(ticked.AddressChanged(At(seconds(29))));
  EXPECT_FALSE(ticked.AddressChanged(At(milliseconds(29500))));
  EXPECT_TRUE(ticked.Due(At(seconds(30))));
  EXPECT_FALSE(ticked.Due(At(seconds(31))));
  EXPECT_EQ(At(seconds(60)), ticked.NextDue());

  // After 2 quiet minutes a change starts a pass at once again.
  EXPECT_TRUE(t.Due(At(seconds(12))));
  EXPECT_TRUE(t.AddressChanged(At(seconds(12) + minutes(2))));
}

// An address that changes every 60 ms for 10 minutes, published through
// the real pass against the mock DNSPod, with passes started as the main
// loop starts them; the clock is the test's.
// Passes asked for from outside: at most one admitted in 10 s, however
// many ask; an admitted one follows the hold-down as a change does.
TEST(PassTriggers, RequestsAreSpaced) {
  PassTriggers t(At(seconds(0)), seconds(30));
  t.PassStarted(At(seconds(0)));
  bool now = false;
  EXPECT_TRUE(t.UpdateRequested(At(seconds(3)), &now));
  EXPECT_TRUE(now);
  EXPECT_FALSE(t.UpdateRequested(At(seconds(4)), &now));
  EXPECT_FALSE(now);
  EXPECT_FALSE(t.UpdateRequested(At(milliseconds(12999)), &now));
  EXPECT_TRUE(t.UpdateRequested(At(seconds(13)), &now));  // 10 s after the admitted one
  EXPECT_TRUE(now);
  // Within the hold-down of an interface change: admitted, but it waits.
  EXPECT_TRUE(t.AddressChanged(At(seconds(22))));
  EXPECT_TRUE(t.UpdateRequested(At(milliseconds(23500)), &now));
  EXPECT_FALSE(now);
  EXPECT_EQ(At(seconds(26)), t.NextDue());
}

TEST(PassTriggers, AFlappingAddressCannotSpendTheCeiling) {
  FakeClock clock;
  // Changes off the ticks' grid, so that no tick keeps seeing one address.
  const auto phase = milliseconds(17);
  const auto flap = milliseconds(60);
  const auto flapEnd = minutes(10) + phase;
  // The interface's address at the clock's time: another one at every change
  // (harsher than two in turn: every pass finds the record outdated), then,
  // from the last change on, the settled one.
  auto address = [&] {
    auto now = clock.Now().time_since_epoch();
    if (now >= flapEnd) return std::string("203.0.113.99");
    long change = now < phase ? 0 : 1 + (now - phase) / flap;
    return "198.51.100." + std::to_string(1 + change % 200);
  };
  HttpServer echo([&](const HttpRequest&) { return HttpReply::Text(address()); });
  MockDnspod mock("12,abc", /*tls=*/false);
  mock.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
  std::optional<Clock::TimePoint> settledAt;
  mock.SetOverride([&](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Path() == "/Record.Ddns" && r.Form()["value"] == "203.0.113.99" && !settledAt) {
      settledAt = clock.Now();
    }
    return std::nullopt;
  });
  HttpClient http;
  ApiRules rules(clock);
  DNSPod dnspod("12,abc", mock.BaseUrl(), http, rules);
  Config config;
  config.LoginToken = "12,abc";
  config.IpUrl = echo.Url("/");
  config.DomainList = {{"example.org", "home"}};
  PassState state;
  testing_support::LogCapture log;
  int passes = 0;
  auto pass = [&] {
    PassServices services{http, state, log.logger(), rules, clock};
    UpdateDnspodDdnsRecord(dnspod, config, services);
    ++passes;
  };

  PassTriggers triggers(clock.Now(), seconds(30));
  pass();
  triggers.PassStarted(clock.Now());
  Clock::TimePoint nextChange = At(phase);
  const Clock::TimePoint end = At(flapEnd + seconds(40));
  while (clock.Now() < end) {
    Clock::TimePoint next = std::min(triggers.NextDue(), end);
    if (nextChange <= At(flapEnd)) next = std::min(next, nextChange);
    clock.Advance(next - clock.Now());
    if (clock.Now() == nextChange) {
      nextChange += flap;
      if (triggers.AddressChanged(clock.Now())) pass();
    }
    if (triggers.Due(clock.Now())) pass();
  }

  size_t requests = mock.server().Requests().size();
  std::cout << "[ flap ] 10 minutes at 60 ms: " << passes << " passes, " << requests
            << " API requests for the record; the settled address published "
            << std::chrono::duration<double>(settledAt.value_or(At(flapEnd)) - At(flapEnd)).count()
            << " s after the last change\n";
  EXPECT_LE(requests, 60u);     // an unhampered interface source sent 1,800 in 94 s
  EXPECT_FALSE(rules.Admit());  // far from the ceiling
  ASSERT_TRUE(settledAt);
  EXPECT_LE(*settledAt - At(flapEnd), seconds(30));
  EXPECT_EQ("203.0.113.99", mock.Zone("example.org")[0].value);
}

}  // namespace
}  // namespace vorla
