#include "vorla/pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/fake_clock.h"
#include "tests/support/gate.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/mock_dnspod.h"
#include "vorla/dnspod.h"
#include "vorla/schedule.h"

namespace vorla {
namespace {

using testing_support::DnspodFailure;
using testing_support::FakeClock;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::MockDnspod;

// A lookup that throws while the other family's runs on its thread: the
// exception reaches the pass's own catch only after that thread ended,
// instead of destroying a running thread (which ends the process).
TEST(RunConcurrently, AnExceptionWaitsForTheOtherSide) {
  for (bool mainThrows : {true, false}) {
    std::atomic<bool> sideEnded{false}, mainEnded{false};
    testing_support::Gate gate;
    auto thrower = [&] {
      gate.Open();
      throw std::runtime_error("out of memory");
    };
    auto waiter = [&](std::atomic<bool>* ended) {
      gate.Pass();
      *ended = true;
    };
    try {
      if (mainThrows) {
        RunConcurrently(thrower, [&] { waiter(&sideEnded); });
      } else {
        RunConcurrently([&] { waiter(&mainEnded); }, thrower);
      }
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("out of memory", e.what());
    }
    EXPECT_TRUE(mainThrows ? sideEnded.load() : mainEnded.load());
  }
}

// One pass's world: an echo service, the mock DNSPod and a log file.
class PassTest : public ::testing::Test {
 protected:
  PassTest()
      : echo_([this](const HttpRequest&) {
          std::lock_guard<std::mutex> lock(mu_);
          return echoReply_;
        }),
        mock_(kToken),
        http_(Options()),
        dnspod_(kToken, mock_.BaseUrl(), http_, clock_) {
    config_.LoginToken = kToken;
    config_.IpUrl = echo_.Url("/");
    config_.ApiUrl = mock_.BaseUrl();
    config_.DomainList = {{"example.org", "home"}, {"example.net", "www"}};
    mock_.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
    mock_.AddRecord("example.net", {"21", "www", "A", "192.0.2.1"});
    SetEcho("198.51.100.7\n");
  }

  HttpOptions Options() {
    HttpOptions options;
    options.caFile = mock_.caFile();
    options.timeout = std::chrono::seconds(5);
    return options;
  }
  void SetEcho(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    echoReply_ = HttpReply::Text(std::move(body));
  }
  void Pass() {
    PassServices services{http_, state_, log_.logger(), dnspod_.Rules, clock_};
    UpdateDnspodDdnsRecord(dnspod_, config_, services);
  }
  // True when the passes remember every record as holding `ip`.
  bool Holds(const std::string& ip) {
    for (const RecordState& r : state_.records) {
      if (r.published != ip) return false;
    }
    return state_.records.size() == config_.DomainList.size();
  }
  std::vector<std::string> NewLines() { return log_.NewMessages(); }
  size_t DnspodRequests() { return mock_.server().Requests().size(); }

  static constexpr char kToken[] = "12,abc";
  std::mutex mu_;
  HttpReply echoReply_;
  HttpServer echo_;
  MockDnspod mock_;
  FakeClock clock_;
  HttpClient http_;
  DNSPod dnspod_;
  PassState state_;
  Config config_;
  testing_support::LogCapture log_;
};

TEST_F(PassTest, PublishesThenReportsUnchanged) {
  Pass();
  EXPECT_EQ((std::vector<std::string>{"公网IP：198.51.100.7，域名记录：home.example.org，刷新成功",
                                      "公网IP：198.51.100.7，域名记录：www.example.net，刷新成功"}),
            NewLines());
  EXPECT_TRUE(Holds("198.51.100.7"));
  EXPECT_EQ("198.51.100.7", mock_.Zone("example.org")[0].value);
  EXPECT_EQ("198.51.100.7", mock_.Zone("example.net")[0].value);
  EXPECT_EQ(4u, DnspodRequests());

  Pass();
  EXPECT_EQ((std::vector<std::string>{"公网IP：198.51.100.7，没有变化"}), NewLines());
  EXPECT_EQ(4u, DnspodRequests());

  // A changed address is published again; a record already holding it
  // counts as published without an update.
  mock_.AddRecord("example.com", {"31", "x", "A", "203.0.113.5"});
  config_.DomainList.push_back({"example.com", "x"});
  SetEcho("203.0.113.5");
  Pass();
  EXPECT_EQ(3u, NewLines().size());
  EXPECT_TRUE(Holds("203.0.113.5"));
  EXPECT_EQ((std::vector<std::string>{"/Record.List", "/Record.Ddns", "/Record.List",
                                      "/Record.Ddns", "/Record.List", "/Record.Ddns",
                                      "/Record.List", "/Record.Ddns", "/Record.List"}),
            mock_.Paths());
}

// A record that keeps failing is retried on the next pass, then after 1, 2,
// 4, 8, 16 and at most 30 minutes, with nothing sent or logged meanwhile;
// the record that succeeded is left alone, and a new address retries at once.
TEST_F(PassTest, AFailingRecordBacksOffAndTheOthersAreLeftAlone) {
  mock_.SetOverride([](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Form()["domain"] == "example.net") return HttpReply::Text(DnspodFailure("8", "no"));
    return std::nullopt;
  });
  std::vector<double> attempts;  // minutes since the first pass
  std::vector<std::string> lines;
  for (int pass = 0; pass < 240; ++pass) {  // two hours of passes
    size_t before = DnspodRequests();
    Pass();
    if (DnspodRequests() > before) attempts.push_back(pass / 2.0);
    for (const std::string& line : NewLines()) lines.push_back(line);
    clock_.Advance(std::chrono::seconds(30));
  }
  EXPECT_EQ((std::vector<double>{0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5, 61.5, 91.5}), attempts);
  EXPECT_EQ("公网IP：198.51.100.7，域名记录：home.example.org，刷新成功", lines[0]);
  EXPECT_EQ(attempts.size() + 1, lines.size());
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ("公网IP：198.51.100.7，域名记录：www.example.net，刷新失败", lines[i]);
  }

  SetEcho("203.0.113.5");  // a new address: both at once
  mock_.SetOverride(nullptr);
  Pass();
  EXPECT_EQ((std::vector<std::string>{"公网IP：203.0.113.5，域名记录：home.example.org，刷新成功",
                                      "公网IP：203.0.113.5，域名记录：www.example.net，刷新成功"}),
            NewLines());
  Pass();
  EXPECT_EQ((std::vector<std::string>{"公网IP：203.0.113.5，没有变化"}), NewLines());
}

// With verify_minutes, a pass re-reads every record at least that often and
// puts right the one changed by hand; Record.Ddns only where it differs.
TEST_F(PassTest, VerificationPutsRightARecordChangedByHand) {
  config_.VerifyMinutes = 5;
  Pass();
  EXPECT_EQ(2u, NewLines().size());
  mock_.SetValue("example.net", "21", "192.0.2.99");
  std::vector<std::string> paths;
  for (int i = 1; i <= 10; ++i) {  // 30 s apart: the tenth pass is 5 minutes on
    clock_.Advance(std::chrono::seconds(30));
    size_t before = DnspodRequests();
    Pass();
    std::vector<std::string> lines = NewLines();
    if (i < 10) {
      EXPECT_EQ((std::vector<std::string>{"公网IP：198.51.100.7，没有变化"}), lines) << i;
      EXPECT_EQ(before, DnspodRequests()) << i;
    } else {
      EXPECT_EQ(
          (std::vector<std::string>{"公网IP：198.51.100.7，域名记录：www.example.net，刷新成功"}),
          lines);
    }
  }
  EXPECT_EQ("198.51.100.7", mock_.Zone("example.net")[0].value);
  std::vector<std::string> all = mock_.Paths();
  EXPECT_EQ((std::vector<std::string>{"/Record.List", "/Record.List", "/Record.Ddns"}),
            std::vector<std::string>(all.end() - 3, all.end()));

  // Five minutes later every record holds the address: the unchanged line.
  clock_.Advance(std::chrono::minutes(5));
  Pass();
  EXPECT_EQ((std::vector<std::string>{"公网IP：198.51.100.7，没有变化"}), NewLines());
  EXPECT_EQ(all.size() + 2, mock_.Paths().size());
}

// With the daemon's slack of half a period, a verification falls on the
// tick at its time even when the pass that last read the record ran late
// on its tick (without it, 5 minutes came on the eleventh tick, 330 s on).
TEST_F(PassTest, VerificationComesOnTheTickAtItsTime) {
  config_.VerifyMinutes = 5;
  clock_.Advance(std::chrono::milliseconds(200));  // the first pass, late on its tick
  Pass();
  ASSERT_EQ(2u, NewLines().size());
  clock_.Advance(-std::chrono::milliseconds(200));
  size_t reads = 0;
  for (int tick = 1; tick <= 10; ++tick) {
    clock_.Advance(std::chrono::seconds(30));
    size_t before = DnspodRequests();
    PassServices services{http_,  state_,  log_.logger(),           dnspod_.Rules,
                          clock_, nullptr, std::chrono::seconds(15)};
    UpdateDnspodDdnsRecord(dnspod_, config_, services);
    if (DnspodRequests() > before) reads = tick;
  }
  EXPECT_EQ(10u, reads);  // 300 s after the tick of the first pass
}

// A family whose lookup fails in a verifying pass is not verified: its
// records are read as soon as its address is known again.
TEST_F(PassTest, VerificationSkipsNoFamily) {
  HttpServer echo6([](const HttpRequest&) { return HttpReply::Text("2409:8a00::7\n"); },
                   /*tls=*/false, /*ipv6=*/true);
  config_.Ip6Url = echo6.Url("/");
  config_.VerifyMinutes = 5;
  mock_.AddRecord("example.org", {"12", "home", "AAAA", "2409:8a00::1"});
  config_.DomainList = {{"example.org", "home", "A"}, {"example.org", "home", "AAAA"}};
  Pass();
  ASSERT_EQ(2u, NewLines().size());
  mock_.SetValue("example.org", "11", "192.0.2.99");
  mock_.SetValue("example.org", "12", "2409:8a00::99");

  clock_.Advance(std::chrono::minutes(5));
  SetEcho("<html>down</html>");  // the IPv4 lookup fails in the verifying pass
  Pass();
  EXPECT_EQ(
      (std::vector<std::string>{"公网IP：2409:8a00::7，域名记录：home.example.org，刷新成功"}),
      NewLines());
  clock_.Advance(std::chrono::seconds(30));
  SetEcho("198.51.100.7");
  Pass();
  EXPECT_EQ((std::vector<std::string>{"公网IP：198.51.100.7，域名记录：home.example.org，刷新成功",
                                      "公网IP：2409:8a00::7，没有变化"}),
            NewLines());
  EXPECT_EQ("198.51.100.7", mock_.Zone("example.org")[0].value);
}

// Change events tell once when something begins: an update; a record that
// begins failing (not again through its back-off, again only after it
// succeeded once); a pause that begins (not when it doubles).
TEST_F(PassTest, ChangeEventsTellOnceWhenSomethingBegins) {
  config_.DomainList = {{"example.org", "home"}, {"example.org", "nope"}};
  auto events = [&] {
    PassServices services{http_, state_, log_.logger(), dnspod_.Rules, clock_};
    std::vector<std::string> out;
    for (const ChangeEvent& e : UpdateDnspodDdnsRecord(dnspod_, config_, services).events) {
      std::string records;
      for (const std::string& r : e.records) records += " " + r;
      out.push_back(e.event + " " + e.type + " " + e.address + records + " (" + e.error + ")");
    }
    clock_.Advance(std::chrono::seconds(30));
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"updated A 198.51.100.7 home.example.org ()",
                                      "failed A 198.51.100.7 nope.example.org (record not found)"}),
            events());
  for (int pass = 0; pass < 10; ++pass) EXPECT_EQ(std::vector<std::string>{}, events()) << pass;

  // Created by hand: its next attempt succeeds; deleted again: it fails anew.
  mock_.AddRecord("example.org", {"13", "nope", "A", "192.0.2.1"});
  clock_.Advance(std::chrono::minutes(30));
  EXPECT_EQ(std::vector<std::string>{"updated A 198.51.100.7 nope.example.org ()"}, events());
  mock_.SetValue("example.org", "13", "192.0.2.1");
  SetEcho("203.0.113.9");
  mock_.SetOverride([](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Path() == "/Record.Ddns" && r.Form()["record_id"] == "13") {
      return HttpReply::Text(DnspodFailure("8", "Record id invalid"));
    }
    return std::nullopt;
  });
  EXPECT_EQ(
      (std::vector<std::string>{"updated A 203.0.113.9 home.example.org ()",
                                "failed A 203.0.113.9 nope.example.org (update record error)"}),
      events());

  // A refused login: one event for the pause with DNSPod's code and
  // message, none when the pause that follows doubles.
  mock_.SetOverride([](const HttpRequest&) -> std::optional<HttpReply> {
    return HttpReply::Text(DnspodFailure("-1", "Login failed"));
  });
  SetEcho("203.0.113.10");
  EXPECT_EQ(std::vector<std::string>{"failed A 203.0.113.10 home.example.org nope.example.org "
                                     "(-1：Login failed)"},
            events());
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_EQ(std::vector<std::string>{}, events());
  EXPECT_TRUE(dnspod_.Rules.Paused());
}

TEST_F(PassTest, FailedLookupWritesNothing) {
  for (const char* body : {"", "<html>198.51.100.7</html>", "198.51.100.7:80"}) {
    SetEcho(body);
    Pass();
    EXPECT_TRUE(NewLines().empty()) << body;
  }
  EXPECT_EQ(0u, DnspodRequests());
  EXPECT_EQ(3u, echo_.Requests().size());
}

// "A" records get IPv4 only: an IPv6 echo reply is a failed lookup, and
// nothing is sent that DNSPod would refuse for ever.
TEST_F(PassTest, AnIpv6ReplyIsNoAddressForARecords) {
  SetEcho("2001:DB8::7\n");
  Pass();
  EXPECT_TRUE(NewLines().empty());
  EXPECT_EQ(0u, DnspodRequests());
}

// "A" and "AAAA" records in one pass, each with its own family's address
// and its own unchanged line; one family failing leaves the other alone.
TEST_F(PassTest, DualStack) {
  std::string ipv6Reply = "2409:8A00::7\n";
  HttpServer echo6(
      [&](const HttpRequest&) {
        std::lock_guard<std::mutex> lock(mu_);
        return HttpReply::Text(ipv6Reply);
      },
      /*tls=*/false, /*ipv6=*/true);
  config_.Ip6Url = echo6.Url("/");
  // Disabled in the console: an address change must not enable it.
  mock_.AddRecord("example.org", {"12", "home", "AAAA", "2409:8a00::1", "默认", "0", "300"});
  config_.DomainList = {{"example.org", "home", "AAAA", "domain<home6>"},
                        {"example.org", "home", "A", "domain<home>"}};
  Pass();
  EXPECT_EQ(
      (std::vector<std::string>{"公网IP：2409:8a00::7，域名记录：home.example.org，刷新成功",
                                "公网IP：198.51.100.7，域名记录：home.example.org，刷新成功"}),
      NewLines());
  std::vector<HttpRequest> requests = mock_.server().Requests();
  ASSERT_EQ(4u, requests.size());
  EXPECT_EQ("/Record.Modify", requests[1].Path());
  EXPECT_EQ((std::map<std::string, std::string>{{"login_token", kToken},
                                                {"format", "json"},
                                                {"domain", "example.org"},
                                                {"record_id", "12"},
                                                {"sub_domain", "home"},
                                                {"record_type", "AAAA"},
                                                {"record_line", "默认"},
                                                {"value", "2409:8a00::7"},
                                                {"ttl", "300"},
                                                {"status", "disable"}}),
            requests[1].Form());
  EXPECT_EQ("/Record.Ddns", requests[3].Path());
  EXPECT_EQ("2409:8a00::7", mock_.Zone("example.org")[1].value);
  EXPECT_EQ("0", mock_.Zone("example.org")[1].enabled);
  ASSERT_EQ(1u, echo6.Requests().size());

  Pass();
  EXPECT_EQ((std::vector<std::string>{"公网IP：198.51.100.7，没有变化",
                                      "公网IP：2409:8a00::7，没有变化"}),
            NewLines());

  // The IPv6 echo answers an IPv4 address: that family fails, the other goes on.
  {
    std::lock_guard<std::mutex> lock(mu_);
    ipv6Reply = "198.51.100.7";
  }
  SetEcho("203.0.113.9");
  Pass();
  EXPECT_EQ((std::vector<std::string>{"公网IP：203.0.113.9，域名记录：home.example.org，刷新成功"}),
            NewLines());
  EXPECT_EQ("2409:8a00::7", mock_.Zone("example.org")[1].value);
}

// Pass A learns X and its first update is held at the API; the address
// changes to Y and two more ticks come. The next pass must not start before
// A has ended, so A's late update cannot overwrite Y.
TEST_F(PassTest, PassesNeverOverlapSoALateUpdateCannotWin) {
  testing_support::Gate gate;
  std::atomic<size_t> echoRequestsAtRelease{0};
  mock_.SetOverride([&](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Path() == "/Record.Ddns" && r.Form()["value"] == "198.51.100.7") {
      gate.Pass();
      echoRequestsAtRelease = echo_.Requests().size();
    }
    return std::nullopt;
  });
  PassWorker worker([&] { Pass(); });
  worker.Trigger();
  ASSERT_TRUE(mock_.server().WaitForRequests(2));  // A's Record.List and held Record.Ddns
  SetEcho("203.0.113.9\n");
  worker.Trigger();
  worker.Trigger();
  gate.Open();
  worker.WaitIdle();

  EXPECT_EQ(1u, echoRequestsAtRelease.load());  // nothing else ran while A was held
  EXPECT_EQ(2u, echo_.Requests().size());       // A, then one pass for both ticks
  EXPECT_EQ("203.0.113.9", mock_.Zone("example.org")[0].value);
  EXPECT_EQ("203.0.113.9", mock_.Zone("example.net")[0].value);
  EXPECT_TRUE(Holds("203.0.113.9"));
  std::vector<std::string> lines = NewLines();
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("公网IP：203.0.113.9，域名记录：www.example.net，刷新成功", lines.back());

  worker.Trigger();  // idle again: a trigger starts a pass at once
  worker.WaitIdle();
  EXPECT_EQ((std::vector<std::string>{"公网IP：203.0.113.9，没有变化"}), NewLines());
}

TEST_F(PassTest, OverlappingPassesShareTheClientSafely) {
  // A slow API, so that the passes overlap.
  MockDnspod slow(kToken);
  slow.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
  slow.AddRecord("example.net", {"21", "www", "A", "192.0.2.1"});
  HttpOptions options;
  options.caFile = slow.caFile();
  HttpClient http(options);
  DNSPod dnspod(kToken, slow.BaseUrl(), http);
  config_.ApiUrl = slow.BaseUrl();
  slow.SetOverride([](const HttpRequest&) -> std::optional<HttpReply> {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::nullopt;
  });
  std::vector<std::thread> passes;
  const int kPasses = 48;
  for (int i = 0; i < kPasses; ++i) {
    passes.emplace_back([&] {
      PassState state;
      PassServices services{http, state, log_.logger(), dnspod.Rules};
      UpdateDnspodDdnsRecord(dnspod, config_, services);
    });
  }
  for (std::thread& t : passes) t.join();
  // Each pass wrote its two record lines, and every line is whole.
  int home = 0, www = 0, unchanged = 0;
  for (const std::string& line : NewLines()) {
    if (line == "公网IP：198.51.100.7，域名记录：home.example.org，刷新成功") {
      ++home;
    } else if (line == "公网IP：198.51.100.7，域名记录：www.example.net，刷新成功") {
      ++www;
    } else if (line == "公网IP：198.51.100.7，没有变化") {
      ++unchanged;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(kPasses, home);
  EXPECT_EQ(kPasses, www);
  EXPECT_EQ(0, unchanged);
  EXPECT_EQ("198.51.100.7", slow.Zone("example.org")[0].value);
}

// Sections with a source of their own: each distinct source is asked once
// per pass however many records use it, each record gets its source's
// address, and the unchanged line and the status line go per source.
TEST_F(PassTest, EachSourceIsAskedOncePerPass) {
  HttpServer second([](const HttpRequest&) { return HttpReply::Text("203.0.113.9\n"); });
  mock_.AddRecord("example.org", {"12", "nas", "A", "192.0.2.1"});
  SourceConfig own;
  own.Url = second.Url("/");
  own.UrlGiven = true;
  config_.DomainList.push_back({"example.org", "nas"});
  config_.DomainList[1].OwnSource = own;  // www.example.net
  config_.DomainList[2].OwnSource = own;
  PassServices services{http_, state_, log_.logger(), dnspod_.Rules, clock_};
  UpdateDnspodDdnsRecord(dnspod_, config_, services);
  EXPECT_EQ(1u, echo_.Requests().size());
  EXPECT_EQ(1u, second.Requests().size());
  EXPECT_EQ("198.51.100.7", mock_.Zone("example.org")[0].value);
  EXPECT_EQ("203.0.113.9", mock_.Zone("example.net")[0].value);
  EXPECT_EQ("203.0.113.9", mock_.Zone("example.org")[1].value);
  NewLines();
  PassReport report = UpdateDnspodDdnsRecord(dnspod_, config_, services);
  EXPECT_EQ(2u, echo_.Requests().size());
  EXPECT_EQ(2u, second.Requests().size());
  EXPECT_EQ(
      (std::vector<std::string>{"公网IP：198.51.100.7，没有变化", "公网IP：203.0.113.9，没有变化"}),
      NewLines());
  std::string status = StatusLine(report);
  EXPECT_TRUE(status.starts_with("198.51.100.7 on 1 of 1 records; 203.0.113.9 on 2 of 2 records"))
      << status;
}

// An unexpected error inside a pass (the record service throws) ends that
// pass with one line saying what it was, and the status says the pass
// failed rather than the lookup.
TEST_F(PassTest, AnUnexpectedErrorEndsThePassWithALine) {
  struct Throwing : RecordService {
    std::pair<std::vector<DnsRecord>, Error> ListRecords(const std::string&, const std::string&,
                                                         const std::string&) override {
      throw std::bad_alloc();
    }
    Error SetRecordValue(const DnsRecord&, const std::string&) override { return Error(); }
  } throwing;
  PassServices services{http_, state_, log_.logger(), dnspod_.Rules, clock_};
  PassReport report = UpdateDnspodDdnsRecord(throwing, config_, services);
  EXPECT_EQ(std::vector<std::string>{"本次更新中止：std::bad_alloc"}, NewLines());
  EXPECT_EQ(0u, StatusLine(report).find("pass failed: std::bad_alloc (checked "))
      << StatusLine(report);
  // The next pass is whole again.
  Pass();
  EXPECT_TRUE(Holds("198.51.100.7"));
}

// A refusal that pauses the API, though only one zone's requests get it,
// cannot starve the records after it: its record waits out the pause and
// then its back-off, so the next record is tried first when the pause ends.
TEST_F(PassTest, ARecordWhoseRefusalPausedIsTriedAfterTheOthers) {
  mock_.SetOverride([](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Form()["domain"] != "example.org") return std::nullopt;
    return HttpReply::Text(DnspodFailure("-8", "Too many failed logins"));
  });
  Pass();
  std::vector<std::string> lines = NewLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(lines[0].starts_with("DNSPod拒绝请求（-8：Too many failed logins），暂停API请求至 "));
  clock_.Advance(kFirstPause);
  Pass();
  EXPECT_EQ(std::vector<std::string>{"公网IP：198.51.100.7，域名记录：www.example.net，刷新成功"},
            NewLines());
  // Then the refused record again, after its minute.
  clock_.Advance(std::chrono::minutes(1));
  Pass();
  lines = NewLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(lines[0].starts_with("DNSPod拒绝请求（-8：")) << lines[0];
  EXPECT_EQ(4u, DnspodRequests());
}

}  // namespace
}  // namespace vorla
