// Whole update passes through every fault the echo service and the DNSPod
// API can produce: each fault gives its own log lines (or none), never an
// error text or the token, and the next pass with healthy services
// publishes the address.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "tests/support/fake_clock.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/mock_dnspod.h"
#include "vorla/dnspod.h"
#include "vorla/pass.h"

namespace vorla {
namespace {

using testing_support::DnspodFailure;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::MockDnspod;

constexpr char kToken[] = "12,abc";
using Hook = std::function<std::optional<HttpReply>(const HttpRequest&)>;

// A URL where nothing listens.
std::string RefusingUrl() {
  // The URL is taken while the server still exists; the server is destroyed on return, so the
  // address was real a moment ago and connecting to it is refused rather than left hanging.
  HttpServer gone([](const HttpRequest&) { return HttpReply(); });
  return gone.Url("/");
}

// Linux gives ru_maxrss in kilobytes as a high-water mark that never falls, so a later reading
// still shows a large buffer that was freed in between.
long PeakRssKb() {
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

HttpReply Faulty(HttpReply::Fault fault) {
  HttpReply reply;
  reply.fault = fault;
  return reply;
}

// The three flags come last with defaults, so most rows leave them out. They act by swapping a URL
// in Pass(), not through a reply, because a refused connection or handshake never reaches a
// handler.
struct Row {
  const char* name;
  std::function<HttpReply()> echo;  // null: the healthy echo
  Hook api;                         // null: the healthy API
  enum Outcome { kSilent, kFailed, kPaused, kPublished } outcome;
  bool refusedEcho = false;
  bool refusedApi = false;
  bool untrustedApi = false;
};

class PassFaultsTest : public ::testing::Test {
 protected:
  PassFaultsTest()
      : echo_([this](const HttpRequest&) {
          // Copied under the lock and called after it is released, so setting the next fault
          // cannot destroy the function while it runs.
          std::function<HttpReply()> fault;
          {
            std::lock_guard<std::mutex> lock(mu_);
            fault = echoFault_;
          }
          return fault ? fault() : HttpReply::Text(ip_ + "\n");
        }),
        mock_(kToken),
        untrusted_([](const HttpRequest&) { return HttpReply::Text(DnspodFailure("1", "")); },
                   /*tls=*/true),
        http_(Options()) {
    mock_.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
    mock_.AddRecord("example.net", {"21", "www", "A", "192.0.2.1"});
  }

  // Runs in the constructor's initializer list to build http_, so it may only read members
  // declared above http_.
  HttpOptions Options() {
    HttpOptions options;
    options.caFile = mock_.caFile();
    options.timeout = std::chrono::seconds(1);
    return options;
  }

  // Runs one pass with `row`'s faults in place; returns its log lines.
  std::vector<std::string> Pass(const Row* row, const std::string& ip, PassState& state) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      echoFault_ = row ? row->echo : nullptr;
      ip_ = ip;
    }
    // Set on every call: in a healthy pass the null hook takes off the one the row before it left
    // behind.
    mock_.SetOverride(row ? row->api : nullptr);
    Config config;
    config.LoginToken = kToken;
    config.IpUrl = row && row->refusedEcho ? RefusingUrl() : echo_.Url("/");
    config.ApiUrl = row && row->refusedApi     ? RefusingUrl()
                    : row && row->untrustedApi ? untrusted_.Url("")
                                               : mock_.BaseUrl();
    config.DomainList = {{"example.org", "home"}, {"example.net", "www"}};
    // A new DNSPod for each pass starts with unpaused Rules, so a refused login does not hold back
    // the recovery pass. What must survive between passes is in the caller's `state`.
    DNSPod dnspod(kToken, config.ApiUrl, http_, clock_);
    PassServices services{http_, state, log_.logger(), dnspod.Rules, clock_};
    UpdateDnspodDdnsRecord(dnspod, config, services);
    return log_.NewMessages();
  }

  // One line per entry of the DomainList set in Pass(), in the same order; change the two
  // together.
  static std::vector<std::string> Lines(const std::string& ip, const char* outcome) {
    return {"公网IP：" + ip + "，域名记录：home.example.org，" + outcome,
            "公网IP：" + ip + "，域名记录：www.example.net，" + outcome};
  }

  std::mutex mu_;
  std::function<HttpReply()> echoFault_;  // guarded by mu_
  std::string ip_;                        // guarded by mu_
  // Declared below the members its handler reads, so they are built before the server can use them
  // and destroyed after it.
  HttpServer echo_;
  MockDnspod mock_;
  HttpServer untrusted_;
  // One client serves all passes, so anything a fault leaves behind in it is met by the next pass.
  HttpClient http_;
  testing_support::LogCapture log_;
  testing_support::FakeClock clock_;
};

// Requests for other paths get nullopt and go on to the mock, so Record.List can succeed while
// Record.Ddns is refused. Only the pointer `path` is captured: pass a string literal.
Hook OnPath(const char* path, std::function<HttpReply()> reply) {
  return [path, reply](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Path() == path) return reply();
    return std::nullopt;
  };
}

Hook Always(std::function<HttpReply()> reply) {
  return [reply](const HttpRequest&) -> std::optional<HttpReply> { return reply(); };
}

TEST_F(PassFaultsTest, EveryFaultIsContainedAndTheNextPassRecovers) {
  // Inflates to 1 GiB of zeros. Being static, it can be named in the row's lambda without a
  // capture.
  static const std::string bomb = testing_support::GzipZeros(size_t{1} << 30);
  // Gives a function that builds a reply, not a reply, since each request needs its own. The body
  // is captured by value because the argument is gone by then.
  auto text = [](std::string body, int status = 200) {
    return [body, status] { return HttpReply::Text(body, status); };
  };
  auto fault = [](HttpReply::Fault f) { return [f] { return Faulty(f); }; };
  const Row rows[] = {
      {"echo refuses connections", nullptr, nullptr, Row::kSilent, true},
      {"echo never answers", fault(HttpReply::Fault::kNeverAnswer), nullptr, Row::kSilent},
      {"echo answers a byte a second",
       [] {
         HttpReply r = HttpReply::Text("198.51.100.200");
         r.byteDelay = std::chrono::seconds(1);
         return r;
       },
       nullptr, Row::kSilent},
      {"echo sends 100 MB",
       [] {
         HttpReply r = HttpReply::Text("198.51.100.200");
         r.fillBytes = 100u << 20;
         return r;
       },
       nullptr, Row::kSilent},
      {"echo sends a gzip bomb",
       [] {
         HttpReply r = HttpReply::Text(bomb);
         r.rawGzip = true;
         return r;
       },
       nullptr, Row::kSilent},
      {"echo sends HTML", text("<html><body>198.51.100.200</body></html>"), nullptr, Row::kSilent},
      {"echo sends a port", text("198.51.100.200:443"), nullptr, Row::kSilent},
      {"echo redirects in a loop", [] { return HttpReply::Redirect(302, "/"); }, nullptr,
       Row::kSilent},
      {"echo resets mid-body", fault(HttpReply::Fault::kResetMidBody), nullptr, Row::kSilent},
      {"echo closes without reply", fault(HttpReply::Fault::kCloseNoReply), nullptr, Row::kSilent},
      {"echo error status with an address", nullptr, nullptr, Row::kPublished},
      {"API refuses connections", nullptr, nullptr, Row::kFailed, false, true},
      {"API certificate untrusted", nullptr, nullptr, Row::kFailed, false, false, true},
      {"API stalls", nullptr, Always(fault(HttpReply::Fault::kNeverAnswer)), Row::kFailed},
      {"API truncated JSON", nullptr, Always(text(R"({"status":{"code":"1")")), Row::kFailed},
      {"API wrong types", nullptr,
       Always(text(R"({"status":{"code":"1"},"records":[{"id":11,"name":"home"}]})")),
       Row::kFailed},
      {"API refuses the login", nullptr,
       Always(text(DnspodFailure("-1", "Login failed\r\n\x1b[31m"))), Row::kPaused},
      {"API refuses the zone without a message", nullptr,
       Always(text(R"({"status":{"code":"6"}})")), Row::kFailed},
      {"API refuses the update", nullptr,
       OnPath("/Record.Ddns", text(DnspodFailure("17", "Record value invalid"))), Row::kFailed},
      {"API 302 without Location", nullptr, Always([] { return HttpReply::Redirect(302, ""); }),
       Row::kFailed},
      {"API redirects eleven times", nullptr,
       [](const HttpRequest& r) -> std::optional<HttpReply> {
         std::string path = r.Path();
         // /Record.List counts as hop 0 and is sent to /hop1, and so on until /hop11 is sent to
         // /hop12, the first path left to the mock. Status 307 keeps the POST and its body on each
         // hop.
         int hop = path.starts_with("/hop") ? std::stoi(path.substr(4)) : 0;
         if (hop <= 11) return HttpReply::Redirect(307, "/hop" + std::to_string(hop + 1));
         return std::nullopt;
       },
       Row::kFailed},
      {"API resets mid-reply", nullptr, Always(fault(HttpReply::Fault::kResetMidBody)),
       Row::kFailed},
      {"API empty 200", nullptr, Always(text("")), Row::kFailed},
  };
  // Read once the bomb is built, so making it is not charged to the passes. The bound at the end,
  // 80 MB, is below both the 100 MB body and the inflated bomb, so holding either whole would
  // exceed it.
  long peakBefore = PeakRssKb();
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new address each round, so a value left in the zone by an earlier row cannot satisfy this
    // row's checks.
    std::string ip = "198.51.100." + std::to_string(++n);
    // Shared by the faulty pass and the healthy one after it, but not by the next row.
    PassState state;
    if (std::string(row.name) == "echo error status with an address") {
      // The body must carry this round's address, which the table cannot know, so a copy of the
      // row gets its echo here. Status 500 does not stop a valid address from being published.
      Row withStatus = row;
      std::string body = ip + "\n";
      withStatus.echo = [body] { return HttpReply::Text(body, 500); };
      EXPECT_EQ(Lines(ip, "刷新成功"), Pass(&withStatus, ip, state));
      continue;
    }
    // The mock keeps its requests across rows, so only the difference belongs to this pass.
    size_t apiBefore = mock_.server().Requests().size();
    std::vector<std::string> lines = Pass(&row, ip, state);
    if (row.outcome == Row::kSilent) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(apiBefore, mock_.server().Requests().size());
    } else if (row.outcome == Row::kPaused) {
      // One request, then the pause; DNSPod's text is cleaned for the log.
      ASSERT_EQ(1u, lines.size());
      // The carriage return, line feed and escape character of the reply are dropped, while the
      // printable "[31m" stays. Only the start is compared because the time the pause ends
      // follows.
      EXPECT_TRUE(lines[0].starts_with("DNSPod拒绝请求（-1：Login failed[31m），暂停API请求至 "))
          << lines[0];
      EXPECT_EQ(apiBefore + 1, mock_.server().Requests().size());
      // The refused record waits out the pause and its back-off.
      clock_.Advance(kFirstPause + std::chrono::minutes(1));
    } else {
      // The clock stays put here: a record that failed once is tried again on the very next pass.
      EXPECT_EQ(Lines(ip, "刷新失败"), lines);
    }
    // If a failed update were remembered as published, the next pass would log the unchanged line
    // and send nothing.
    for (const RecordState& r : state.records) EXPECT_EQ("", r.published);
    // The fault is gone: the next pass (with a client that is not paused)
    // publishes.
    EXPECT_EQ(Lines(ip, "刷新成功"), Pass(nullptr, ip, state));
    for (const RecordState& r : state.records) EXPECT_EQ(ip, r.published);
    // Checks what the API holds, not just what the pass remembers.
    EXPECT_EQ(ip, mock_.Zone("example.org")[0].value);
  }
  // No handshake with an untrusted server gets as far as a request.
  EXPECT_EQ(0u, untrusted_.Requests().size());
  // The 100 MB body and the bomb were cut off at the reply bounds.
  EXPECT_LT(PeakRssKb() - peakBefore, 80 * 1024);
}

}  // namespace
}  // namespace vorla
