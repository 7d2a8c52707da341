#include "vorla/dnspod_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "tests/support/fake_clock.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/mock_dnspod.h"
#include "vorla/dnspod.h"
#include "vorla/pass.h"

namespace vorla {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing_support::DnspodFailure;
using testing_support::FakeClock;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::MockDnspod;

TEST(SanitizeForLog, DropsControlsReplacesBadBytesAndCaps) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"登录失败", 120, "登录失败"},
      {"a\r\nb\tc\x1b[0m\x7f", 120, "abc[0m"},
      {"x\xc2\x85y\xc2\xa0z", 120, "xy\xc2\xa0z"},  // NEL dropped, NBSP kept
      {"\xff\xc3(\xed\xa0\x80ok", 120,
       "?"
       "?(?"
       "??ok"},
      {"abcdef", 4, "abcd"},
      {"ab登录", 4, "ab"},  // never half a character
      {std::string(1000, 'm'), 120, std::string(120, 'm')},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, SanitizeForLog(c.in, c.max)) << c.in;
}

TEST(IsAccountRefusal, TheLegacyApisCodes) {
  EXPECT_FALSE(IsAccountRefusal("1"));
  EXPECT_FALSE(IsAccountRefusal("6"));
  for (const char* code : {"-1", "-2", "-8", "83", "85", "-99", "98"}) {
    EXPECT_TRUE(IsAccountRefusal(code)) << code;
  }
}

TEST(ApiRules, RefusalsPauseWithDoublingAndSuccessResets) {
  FakeClock clock;
  ApiRules rules(clock);
  uint64_t epoch = rules.Epoch();
  rules.Observe(epoch, ReplyKind::kOther, "6", "Domain id invalid");  // one record's fault
  EXPECT_FALSE(rules.Paused());
  EXPECT_FALSE(rules.TakeNotice());

  std::vector<long> pauses;
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(rules.Admit());
    rules.Observe(epoch, ReplyKind::kLoginRefused, "-1", "登录失败");
    std::optional<PauseNotice> notice = rules.TakeNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ("-1", notice->code);
    EXPECT_EQ("登录失败", notice->message);
    EXPECT_TRUE(notice->login);
    pauses.push_back(notice->length.count());
    clock.Advance(notice->length - seconds(1));
    EXPECT_EQ("API paused", rules.Admit().message());
    clock.Advance(seconds(1));
  }
  EXPECT_EQ((std::vector<long>{5, 10, 20, 40, 60, 60}), pauses);

  ASSERT_FALSE(rules.Admit());
  rules.Observe(epoch, ReplyKind::kSuccess, "1", "");
  rules.Observe(epoch, ReplyKind::kRefused, "-2", "over the limit");
  EXPECT_EQ(5, rules.TakeNotice()->length.count());
  EXPECT_EQ("-2", rules.Pause().code);
  EXPECT_FALSE(rules.Pause().login);
  rules.ChangeCredentials();
  EXPECT_FALSE(rules.Paused());
  EXPECT_FALSE(rules.Admit());
}

// Replies to requests made with credentials a reload has replaced never
// start, extend or reset a pause.
TEST(ApiRules, RepliesOfReplacedCredentialsAreIgnored) {
  FakeClock clock;
  ApiRules rules(clock);
  uint64_t old = rules.Epoch();
  rules.Observe(old, ReplyKind::kLoginRefused, "-1", "登录失败");
  ASSERT_TRUE(rules.TakeNotice());
  rules.ChangeCredentials();
  uint64_t fresh = rules.Epoch();
  EXPECT_NE(old, fresh);
  rules.Observe(old, ReplyKind::kLoginRefused, "-1", "登录失败");  // late reply
  EXPECT_FALSE(rules.Paused());
  EXPECT_FALSE(rules.TakeNotice());

  rules.Observe(fresh, ReplyKind::kRefused, "-2", "over the limit");
  EXPECT_EQ(5, rules.TakeNotice()->length.count());
  rules.Observe(old, ReplyKind::kSuccess, "1", "");  // does not reset the doubling
  clock.Advance(std::chrono::minutes(5));
  rules.Observe(fresh, ReplyKind::kRefused, "-2", "over the limit");
  EXPECT_EQ(10, rules.TakeNotice()->length.count());
}

TEST(ApiRules, AtMost1800RequestsInAnyHour) {
  FakeClock clock;
  ApiRules rules(clock);
  for (size_t i = 0; i < kMaxRequestsPerHour; ++i) {
    ASSERT_FALSE(rules.Admit()) << i;
    clock.Advance(std::chrono::milliseconds(1000));  // 1,800 requests in 30 minutes
  }
  EXPECT_EQ("API request ceiling reached", rules.Admit().message());
  clock.Advance(minutes(30));  // the first request is an hour old
  EXPECT_FALSE(rules.Admit());
  EXPECT_EQ("API request ceiling reached", rules.Admit().message());
}

// 24 simulated hours of passes every 30 seconds against the mock DNSPod,
// with the pass, the client's rules and the back-off on a fake clock.
class SimulatedDay : public ::testing::Test {
 protected:
  SimulatedDay()
      : echo_([this](const HttpRequest&) {
          std::lock_guard<std::mutex> lock(mu_);
          return HttpReply::Text(ip_);
        }),
        mock_(kToken, /*tls=*/false),
        rules_(clock_),
        dnspod_(std::make_unique<DNSPod>(kToken, mock_.BaseUrl(), http_, rules_)) {
    config_.LoginToken = kToken;
    config_.IpUrl = echo_.Url("/");
    config_.ApiUrl = mock_.BaseUrl();
    mock_.SetOverride([this](const HttpRequest& r) -> std::optional<HttpReply> {
      std::lock_guard<std::mutex> lock(mu_);
      Request seen{clock_.Now(), r.Path(), !refusal_.empty(), false};
      if (seen.path == "/Record.Ddns") {
        // A refresh without a change: the value the record already holds.
        for (const testing_support::MockRecord& record : mock_.Zone(r.Form()["domain"])) {
          if (record.id == r.Form()["record_id"]) seen.noChange = record.value == r.Form()["value"];
        }
      }
      requests_.push_back(seen);
      if (!refusal_.empty()) return HttpReply::Text(DnspodFailure(refusal_, "refused"));
      return std::nullopt;
    });
  }

  struct Request {
    Clock::TimePoint at;
    std::string path;
    bool refused;
    bool noChange;
  };

  void AddRecords(const std::string& zone, int n) {
    for (int i = 0; i < n; ++i) {
      std::string name = "r";
      name += std::to_string(i);
      mock_.AddRecord(zone, {std::to_string(100 + i), name, "A", "192.0.2.1"});
      config_.DomainList.push_back({zone, name});
    }
  }
  void SetIp(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mu_);
    ip_ = ip;
  }
  void SetRefusal(const std::string& code) {
    std::lock_guard<std::mutex> lock(mu_);
    refusal_ = code;
  }
  // Runs `passes` passes 30 s apart, calling `before` with the pass's
  // number first.
  void Run(int passes, const std::function<void(int)>& before = nullptr) {
    for (int i = 0; i < passes; ++i) {
      if (before) before(i);
      PassServices services{http_, state_, log_.logger(), rules_, clock_};
      UpdateDnspodDdnsRecord(*dnspod_, config_, services);
      log_.NewMessages();
      clock_.Advance(seconds(30));
      ++pass_;
    }
  }
  // Passes until every record holds `ip` (at most `limit` passes); the
  // simulated time that took.
  Clock::TimePoint::duration RecoveryTime(const std::string& ip, int limit = 200) {
    Clock::TimePoint start = clock_.Now();
    for (int i = 0; i < limit; ++i) {
      bool all = state_.records.size() == config_.DomainList.size();
      for (const RecordState& r : state_.records) all = all && r.published == ip;
      if (all) return clock_.Now() - start;
      Run(1);
    }
    ADD_FAILURE() << "not recovered";
    return Clock::TimePoint::duration::max();
  }
  std::vector<Request> Requests(const std::function<bool(const Request&)>& which) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Request> out;
    for (const Request& r : requests_) {
      if (which(r)) out.push_back(r);
    }
    return out;
  }
  // The most of `requests` within any window of length `window`.
  static size_t MostInAnyWindow(const std::vector<Request>& requests,
                                Clock::TimePoint::duration window) {
    size_t most = 0;
    for (size_t first = 0, last = 0; last < requests.size(); ++last) {
      while (requests[last].at - requests[first].at >= window) ++first;
      most = std::max(most, last - first + 1);
    }
    return most;
  }
  static double Minutes(Clock::TimePoint::duration d) {
    return std::chrono::duration<double, std::ratio<60>>(d).count();
  }

  static constexpr char kToken[] = "12,abc";
  std::mutex mu_;
  std::string ip_ = "198.51.100.7";  // guarded by mu_
  std::string refusal_;              // guarded by mu_
  std::vector<Request> requests_;    // guarded by mu_
  HttpServer echo_;
  MockDnspod mock_;
  FakeClock clock_;
  HttpClient http_;
  ApiRules rules_;
  std::unique_ptr<DNSPod> dnspod_;
  Config config_;
  PassState state_;
  testing_support::LogCapture log_;
  int pass_ = 0;
};

constexpr int kDay = 24 * 120;  // passes

// A refused token, or an account over its API limit: at most one failed
// login in any 5 minutes and none while a pause runs; once the fault ends,
// the records are published after the running pause (at most an hour).
TEST_F(SimulatedDay, AccountRefusalsStopTheRequests) {
  for (const char* code : {"-1", "-2"}) {
    SCOPED_TRACE(code);
    requests_.clear();
    state_ = PassState();
    // As a reload with new credentials: the pause ends, a new client.
    rules_.ChangeCredentials();
    dnspod_ = std::make_unique<DNSPod>(kToken, mock_.BaseUrl(), http_, rules_);
    config_.DomainList.clear();
    AddRecords(std::string(code) + ".example.org", 10);
    SetRefusal(code);
    Run(kDay);
    std::vector<Request> refused = Requests([](const Request& r) { return r.refused; });
    ASSERT_GE(refused.size(), 2u);
    size_t inFiveMinutes = MostInAnyWindow(refused, minutes(5));
    EXPECT_EQ(1u, inFiveMinutes);
    // Each failed login ends the pause before it: 5, 10, 20, 40, then 60 minutes.
    for (size_t i = 1; i < refused.size(); ++i) {
      minutes pause = std::min(kFirstPause * (1 << std::min<size_t>(i - 1, 4)), kLongestPause);
      EXPECT_GE(refused[i].at - refused[i - 1].at, pause) << i;
    }
    SetRefusal("");
    Clock::TimePoint::duration recovery = RecoveryTime("198.51.100.7");
    EXPECT_LE(recovery, kLongestPause + seconds(30));
    std::cout << "[ simulated ] code " << code << ": " << refused.size()
              << " refused requests in 24 h, at most " << inFiveMinutes
              << " in any 5 minutes, at most " << MostInAnyWindow(refused, std::chrono::hours(1))
              << " in any hour; recovered " << Minutes(recovery) << " min after the fault ended\n";
  }
}

// A record missing from its zone among healthy ones: once backed off, at
// most 2 requests in any 30 minutes for it; the healthy records get nothing
// after their first update; once the record exists it is published within
// 30 minutes and 30 seconds.
TEST_F(SimulatedDay, AMissingRecordBacksOffAlone) {
  AddRecords("example.org", 3);
  config_.DomainList.push_back({"example.org", "missing"});
  Run(kDay);
  std::vector<Request> all = Requests([](const Request&) { return true; });
  // The first pass: Record.List and Record.Ddns for each healthy record, and
  // Record.List for the missing one; afterwards only the missing one's lists.
  ASSERT_GE(all.size(), 7u);
  std::vector<Request> missing(all.begin() + 6, all.end());
  for (const Request& r : missing) EXPECT_EQ("/Record.List", r.path);
  EXPECT_EQ(3, std::count_if(all.begin(), all.end(),
                             [](const Request& r) { return r.path == "/Record.Ddns"; }));
  std::vector<Request> backedOff;
  for (const Request& r : missing) {
    if (r.at >= Clock::TimePoint() + std::chrono::hours(1)) backedOff.push_back(r);
  }
  size_t most = MostInAnyWindow(backedOff, minutes(30));
  EXPECT_LE(most, 2u);

  mock_.AddRecord("example.org", {"999", "missing", "A", "192.0.2.1"});
  Clock::TimePoint::duration recovery = RecoveryTime("198.51.100.7");
  EXPECT_LE(recovery, minutes(30) + seconds(30));
  std::cout << "[ simulated ] missing record: " << missing.size() << " requests in 24 h, at most "
            << most << " in any 30 minutes once backed off; published " << Minutes(recovery)
            << " min after it was created\n";
}

// The address changes on every pass for an hour: no Record.Ddns ever
// sends a record the value it already holds.
TEST_F(SimulatedDay, NoRefreshWithoutAChange) {
  AddRecords("example.org", 3);
  Run(120, [&](int i) { SetIp("203.0.113." + std::to_string(1 + i % 2)); });
  std::vector<Request> ddns = Requests([](const Request& r) { return r.path == "/Record.Ddns"; });
  EXPECT_EQ(3u * 120, ddns.size());
  for (const Request& r : ddns) EXPECT_FALSE(r.noChange);
}

// 100 records in one zone, the address changing every hour: never more than
// 1,800 requests in any hour.
TEST_F(SimulatedDay, TheHourlyCeilingHolds) {
  AddRecords("example.org", 100);
  Run(kDay, [&](int i) { SetIp("203.0.113." + std::to_string(1 + (i / 120) % 200)); });
  std::vector<Request> all = Requests([](const Request&) { return true; });
  size_t most = MostInAnyWindow(all, std::chrono::hours(1));
  EXPECT_LE(most, kMaxRequestsPerHour);
  EXPECT_EQ(24u * 200, all.size());  // every change published every record
  std::cout << "[ simulated ] 100 records, hourly changes: " << all.size()
            << " requests in 24 h, at most " << most << " in any hour\n";
}

}  // namespace
}  // namespace vorla
