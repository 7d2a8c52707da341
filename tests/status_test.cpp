// The status server (status_listen) through the real binary: the status
// document, the health rule, "update now", bad clients, the token, and the
// vorla-health probe. Runs in a network namespace of its own (when it can)
// so that an address that is not loopback can be served.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/support/ask.h"
#include "tests/support/child_process.h"
#include "tests/support/gate.h"
#include "tests/support/http_server.h"
#include "tests/support/mock_dnspod.h"
#include "tests/support/network_namespace.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::Answer;
using testing_support::Ask;
using testing_support::ChildProcess;
using testing_support::ClosedWithin;
using testing_support::ConnectFrom;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::MockDnspod;
using testing_support::ReadUntilClosed;
using Json = nlohmann::json;

std::string namespaceProblem = "not started";

constexpr char kToken[] = "12,abc";

// A raw connection to 127.0.0.1:`port`; -1 when refused.
int Connect(int port) { return testing_support::ConnectLoopback(port); }

// Sends `bytes` on a new connection and returns the status line's code
// ("431"), or "" when the server closed without one.
std::string RawStatus(int port, const std::string& bytes) {
  int fd = Connect(port);
  if (fd < 0) return "refused";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  bool closed = false;
  std::string got = ReadUntilClosed(fd, std::chrono::seconds(10), &closed);
  ::close(fd);
  std::smatch m;
  if (std::regex_search(got, m, std::regex("^HTTP/1\\.[01] (\\d\\d\\d)"))) return m[1];
  return "";
}

class StatusTest : public ::testing::Test {
 protected:
  StatusTest()
      : echo_([this](const HttpRequest&) {
          if (stall_) gate_.Pass();
          std::lock_guard<std::mutex> lock(mu_);
          return echoReply_;
        }),
        mock_(kToken, /*tls=*/false),
        port_(testing_support::FreeLoopbackPort()) {
    mock_.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
  }

  std::string Config(const std::string& domains, const std::string& listen = "") {
    return "[common]\nid = 12\ntoken = abc\nip_url = " + echo_.Url("/") +
           "\napi_url = " + mock_.BaseUrl() +
           "\nstatus_listen = " + (listen.empty() ? "127.0.0.1:" + std::to_string(port_) : listen) +
           "\n" + domains;
  }
  static std::string Domain(const std::string& prefix) {
    return "[domain<" + prefix + ">]\ndomain = example.org\nprefix = " + prefix + "\n";
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Waits until `pred` holds for GET `path`'s answer; the last answer.
  Answer WaitFor(const std::string& path, const std::function<bool(const Answer&)>& pred,
                 std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Answer answer;
    while (std::chrono::steady_clock::now() < deadline) {
      answer = Ask("GET", Url(path));
      if (pred(answer)) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return answer;
  }
  Json Status() {
    Answer answer = WaitFor("/status", [](const Answer& a) { return a.status == 200; });
    return Json::parse(answer.body);  // strict: throws on anything but JSON
  }
  void SetEcho(HttpReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    echoReply_ = std::move(reply);
  }

  testing_support::TempDir dir_;
  std::mutex mu_;
  HttpReply echoReply_ = HttpReply::Text("198.51.100.7\n");  // guarded by mu_
  std::atomic<bool> stall_{false};
  testing_support::Gate gate_;
  HttpServer echo_;
  MockDnspod mock_;
  int port_;
};

bool IsUtcTime(const Json& value) {
  return value.is_string() &&
         std::regex_match(value.get<std::string>(),
                          std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"));
}

// The document after the first pass, after a change asked for with POST
// /update and after a failure; the limit POST /update shares with SIGUSR1;
// what other paths and methods get.
TEST_F(StatusTest, TheDocumentFollowsThePasses) {
  std::string path = dir_.Write("vorla.ini", Config(Domain("home") + Domain("missing")));
  ChildProcess child({VORLA_BINARY, "-c", path});
  Json doc;
  ASSERT_EQ(200, WaitFor("/status",
                         [](const Answer& a) {
                           return a.status == 200 && Json::parse(a.body)["last_pass"].is_object();
                         })
                     .status)
      << child.err();
  doc = Status();
  EXPECT_EQ(VORLA_VERSION, doc["version"]);
  EXPECT_TRUE(IsUtcTime(doc["started"]));
  EXPECT_EQ(30, doc["period"]);
  EXPECT_EQ(true, doc["healthy"]);
  EXPECT_EQ("ok", doc["health"]);
  EXPECT_EQ("failed", doc["last_pass"]["result"]);
  EXPECT_TRUE(IsUtcTime(doc["last_pass"]["time"]));
  EXPECT_TRUE(doc["pause"].is_null());
  ASSERT_EQ(1u, doc["addresses"].size());
  const Json& v4 = doc["addresses"][0];
  EXPECT_EQ("IPv4", v4["family"]);
  EXPECT_EQ("198.51.100.7", v4["address"]);
  EXPECT_EQ(Json("http://127.0.0.1:" + std::to_string(echo_.port())), v4["from"]);
  EXPECT_TRUE(IsUtcTime(v4["since"]));
  EXPECT_TRUE(v4["problem"].is_null());
  ASSERT_EQ(2u, doc["records"].size());
  const Json& home = doc["records"][0];
  EXPECT_EQ("domain<home>", home["section"]);
  EXPECT_EQ("home.example.org", home["name"]);
  EXPECT_EQ("A", home["type"]);
  EXPECT_FALSE(home.contains("line"));
  EXPECT_EQ("198.51.100.7", home["value"]);
  EXPECT_EQ("holds", home["state"]);
  EXPECT_TRUE(IsUtcTime(home["last_read"]));
  EXPECT_EQ(home["last_change"], home["history"][0]["time"]);
  EXPECT_EQ(0, home["failures"]);
  EXPECT_TRUE(home["reason"].is_null());
  EXPECT_TRUE(home["confirm_ns"].is_null());
  EXPECT_EQ((Json{{{"time", home["last_change"]}, {"old", "192.0.2.1"}, {"new", "198.51.100.7"}}}),
            home["history"]);
  const Json& missing = doc["records"][1];
  EXPECT_EQ("missing", missing["state"]);
  EXPECT_EQ(1, missing["failures"]);
  EXPECT_EQ("record not found", missing["reason"]);
  EXPECT_TRUE(missing["value"].is_null());
  EXPECT_TRUE(missing["history"].empty());

  // Update now: a pass within a second, with the new address.
  SetEcho(HttpReply::Text("198.51.100.8\n"));
  auto asked = std::chrono::steady_clock::now();
  Answer queued = Ask("POST", Url("/update"));
  EXPECT_EQ(202, queued.status) << queued.body;
  Answer changed = WaitFor("/status", [](const Answer& a) {
    return a.status == 200 && Json::parse(a.body)["records"][0]["history"].size() == 2;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  doc = Json::parse(changed.body);
  EXPECT_EQ("198.51.100.8", doc["addresses"][0]["address"]);
  EXPECT_EQ("198.51.100.8", doc["records"][0]["value"]);
  EXPECT_EQ("198.51.100.7", doc["records"][0]["history"][1]["old"]);
  EXPECT_EQ("198.51.100.8", doc["records"][0]["history"][1]["new"]);
  // The missing record failed again: its first failure with this address.
  EXPECT_EQ(1, doc["records"][1]["failures"]);
  EXPECT_EQ("missing", doc["records"][1]["state"]);

  // Within 10 s: refused, whoever asks; SIGUSR1 shares the limit.
  size_t echoed = echo_.Requests().size();
  Answer refused = Ask("POST", Url("/update"));
  EXPECT_EQ(429, refused.status);
  EXPECT_TRUE(std::regex_search(refused.headers, std::regex("Retry-After: ([1-9]|10)\r\n")))
      << refused.headers;
  child.Kill(SIGUSR1);
  EXPECT_EQ(429, Ask("POST", Url("/update")).status);  // read after the signal was
  EXPECT_EQ(echoed, echo_.Requests().size());

  const struct {
    const char* method;
    const char* path;
    long status;
  } others[] = {{"GET", "/", 404},          {"GET", "/update", 405},   {"POST", "/health", 405},
                {"DELETE", "/status", 405}, {"GET", "/status/x", 404}, {"HEAD", "/health", 200}};
  for (const auto& other : others) {
    Answer answer = Ask(other.method, Url(other.path));
    EXPECT_EQ(other.status, answer.status) << other.method << " " << other.path;
  }
  EXPECT_TRUE(Ask("PUT", Url("/update")).headers.find("Allow: POST\r\n") != std::string::npos);
}

// /health from start to a pause and a record failing too long, with the
// program's clock run 200 times as fast (a period in 150 ms, 10 minutes in
// 3 s); the probe says the same.
TEST_F(StatusTest, HealthFollowsStartPauseAndFailures) {
  stall_ = true;  // the first pass waits on the echo service
  std::string path = dir_.Write("vorla.ini", Config(Domain("home")));
  ChildProcess child({VORLA_BINARY, "-c", path}, {"VORLA_TEST_TIME_SCALE=200"});
  Answer starting = WaitFor("/health", [](const Answer& a) { return a.status != 0; });
  EXPECT_EQ(503, starting.status);
  EXPECT_EQ("starting\n", starting.body);
  EXPECT_EQ(200, Ask("GET", Url("/live")).status);  // starting is alive
  testing_support::RunResult probe = testing_support::RunProgram({VORLA_HEALTH, "-c", path});
  EXPECT_EQ(1, probe.exitStatus);
  EXPECT_EQ("starting\n", probe.out);

  stall_ = false;
  gate_.Open();
  Answer ok = WaitFor("/health", [](const Answer& a) { return a.status == 200; });
  EXPECT_EQ("ok\n", ok.body) << child.err();
  probe = testing_support::RunProgram({VORLA_HEALTH, "-c", path});
  EXPECT_EQ(0, probe.exitStatus) << probe.err;
  EXPECT_EQ("ok\n", probe.out);

  // DNSPod refuses the login: paused 5 minutes (1.5 s here).
  mock_.SetOverride([](const HttpRequest&) -> std::optional<HttpReply> {
    return HttpReply::Text(testing_support::DnspodFailure("-1", "Login failed"));
  });
  SetEcho(HttpReply::Text("198.51.100.8\n"));
  Answer paused = WaitFor("/health", [](const Answer& a) { return a.status == 503; });
  EXPECT_TRUE(
      std::regex_match(paused.body, std::regex("DNSPod refused the login \\(-1\\), paused until "
                                               "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
      << paused.body;
  // Alive all the same: a restart would forget the pause and send the
  // refused login again.
  Answer live = Ask("GET", Url("/live"));
  EXPECT_EQ(200, live.status);
  EXPECT_EQ("ok\n", live.body);
  probe = testing_support::RunProgram({VORLA_HEALTH, "--live", "-c", path});
  EXPECT_EQ(0, probe.exitStatus) << probe.err;
  EXPECT_EQ("ok\n", probe.out);
  Json doc = Status();
  EXPECT_EQ("paused", doc["last_pass"]["result"]);
  EXPECT_EQ("DNSPod refused the login (-1)", doc["pause"]["reason"]);
  // Once the pause is over the record is set (then, not before, the
  // document says so) and vorla is healthy again.
  mock_.SetOverride(nullptr);
  Answer holds = WaitFor("/status", [](const Answer& a) {
    return a.status == 200 && Json::parse(a.body)["records"][0]["value"] == "198.51.100.8";
  });
  EXPECT_EQ("holds", Json::parse(holds.body)["records"][0]["state"]);
  EXPECT_EQ("198.51.100.8", mock_.Zone("example.org")[0].value);
  ok = WaitFor("/health", [](const Answer& a) { return a.status == 200; });
  EXPECT_EQ("ok\n", ok.body);

  // A record missing for more than 10 minutes.
  dir_.Write("vorla.ini", Config(Domain("home") + Domain("missing")));
  child.Kill(SIGHUP);
  // A minute here is 300 ms: a slow (an emulated) machine may see it a
  // minute or more later.
  const std::regex failingLine(
      "missing\\.example\\.org \\(A\\) has been failing for 1[0-9] minutes: record not found\n");
  Answer failing = WaitFor("/health", [](const Answer& a) { return a.status == 503; });
  EXPECT_TRUE(std::regex_match(failing.body, failingLine)) << failing.body;
  probe = testing_support::RunProgram({VORLA_HEALTH, "-c", path});
  EXPECT_EQ(1, probe.exitStatus);
  EXPECT_TRUE(std::regex_match(probe.out, failingLine)) << probe.out;

  // vorla gone: no answer is unhealthy too.
  child.Kill(SIGTERM);
  ASSERT_TRUE(child.Wait());
  probe = testing_support::RunProgram({VORLA_HEALTH, "-c", path});
  EXPECT_EQ(1, probe.exitStatus);
  EXPECT_TRUE(probe.err.starts_with("vorla-health: no answer from vorla: ")) << probe.err;
  probe = testing_support::RunProgram({VORLA_HEALTH, "--live", "-c", path});
  EXPECT_EQ(1, probe.exitStatus);
  probe = testing_support::RunProgram({VORLA_HEALTH, "--live", "--live"});
  EXPECT_EQ(1, probe.exitStatus);
  EXPECT_EQ("vorla-health: usage: vorla-health [--live] [-c FILE]\n", probe.err);

  // Copied with an INI file beside it, the probe reads that file, as vorla
  // does without -c.
  std::filesystem::create_directories(dir_.path() + "/copy");
  const std::string copied = dir_.path() + "/copy/vorla-health";
  std::filesystem::copy_file(VORLA_HEALTH, copied);
  dir_.Write("copy/vorla.ini", "[common]\nid = 12\ntoken = abc\n");
  probe = testing_support::RunProgram({copied});
  EXPECT_EQ(0, probe.exitStatus) << probe.err;
  EXPECT_EQ("status_listen is not set in " + dir_.path() + "/copy/vorla.ini: nothing to ask\n",
            probe.out + probe.err);
}

// Oversized heads, garbage, silent clients and 50 connections at once:
// each gets its answer (or is dropped) and the passes keep their schedule
// (a period in 300 ms here).
TEST_F(StatusTest, BadClientsCannotStopThePasses) {
  std::string path = dir_.Write("vorla.ini", Config(Domain("home")));
  ChildProcess child({VORLA_BINARY, "-c", path}, {"VORLA_TEST_TIME_SCALE=100"});
  ASSERT_EQ(200, WaitFor("/health", [](const Answer& a) { return a.status == 200; }).status);
  size_t echoedBefore = echo_.Requests().size();
  auto start = std::chrono::steady_clock::now();

  std::string big(9000, 'a');
  EXPECT_EQ("431", RawStatus(port_, "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + big +
                                        "\r\n\r\n"));
  EXPECT_EQ("431", RawStatus(port_, "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + big +
                                        big + big + "\r\n\r\n"));
  EXPECT_EQ("414", RawStatus(port_, "GET /" + big + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ("200", RawStatus(port_, "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Fits: " +
                                        std::string(7000, 'a') + "\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ("400", RawStatus(port_, "this is not HTTP\r\n\r\n"));
  // Query arguments by the hundred or thousand, within 8 KiB: answered.
  auto arguments = [](int n) {
    std::string query = "?";
    for (int i = 0; i < n; ++i) query += (i > 0 ? "&a" : "a") + std::to_string(i % 10);
    return query;
  };
  EXPECT_EQ("200", RawStatus(port_, "GET /health" + arguments(600) +
                                        " HTTP/1.1\r\nHost: localhost\r\nConnection: "
                                        "close\r\n\r\n"));
  EXPECT_EQ("200", RawStatus(port_, "GET /health" + arguments(2700) +
                                        " HTTP/1.1\r\nHost: localhost\r\nConnection: "
                                        "close\r\n\r\n"));
  std::string fields;
  for (int i = 0; i < 1000; ++i) fields += "a" + std::to_string(i % 10) + ":\r\n";
  EXPECT_EQ("200",
            RawStatus(port_, "GET /health" + arguments(2700) + " HTTP/1.1\r\nHost: localhost\r\n" +
                                 fields + "Connection: close\r\n\r\n"));
  EXPECT_EQ("414", RawStatus(port_, "GET /health" + arguments(3000) +
                                        " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Binary (a TLS hello): closed without an answer.
  const char hello[] =
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"
      "garbage\r\n\r\n";
  EXPECT_EQ("", RawStatus(port_, std::string(hello, sizeof hello - 1)));

  // 50 silent connections: each beyond the 16 slots replaces the oldest,
  // so all but 16 are closed at once, those 16 after 5 s (but the one a
  // local health check replaces).
  std::vector<int> fds;
  auto opened = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) fds.push_back(Connect(port_));
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  int closedAtOnce = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (closedAtOnce < 34 && std::chrono::steady_clock::now() < until) {
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    for (pollfd& p : polled) {
      if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        char c;
        if (::read(p.fd, &c, 1) <= 0) {
          ++closedAtOnce;
          ::close(p.fd);
          p.fd = -1;  // poll passes it over from now on
        }
      }
    }
  }
  EXPECT_EQ(34, closedAtOnce);
  EXPECT_EQ(200, Ask("GET", Url("/health")).status);  // room made
  for (const pollfd& p : polled) {
    int fd = p.fd;
    if (fd < 0) continue;
    bool closed = false;
    ReadUntilClosed(fd, std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  auto dropped = std::chrono::steady_clock::now() - opened;
  EXPECT_GT(dropped, std::chrono::milliseconds(4900));
  EXPECT_LT(dropped, std::chrono::seconds(9));
  EXPECT_EQ(200, Ask("GET", Url("/health")).status);

  // Every period had its pass meanwhile (300 ms each; allow for the start).
  auto periods = (std::chrono::steady_clock::now() - start) / std::chrono::milliseconds(300);
  EXPECT_GE(echo_.Requests().size() - echoedBefore, static_cast<size_t>(periods) - 2);
  EXPECT_EQ(std::string::npos, child.err().find("rror")) << child.err();
}

// Clients on other addresses that send their heads a byte every 0.5 s:
// each is closed 5 s after it connected however it trickles, an address
// keeps two of them (its next connection replaces its oldest), and the
// local probe is answered within a second all the while.
TEST_F(StatusTest, TricklingClientsCannotLockTheServer) {
  if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
  ASSERT_TRUE(testing_support::Ip("link add tr0 type veth peer name tr1"));
  for (int host = 31; host <= 35; ++host) {
    ASSERT_TRUE(testing_support::Ip("addr add 192.0.2." + std::to_string(host) + "/24 dev tr0"));
  }
  ASSERT_TRUE(testing_support::Ip("link set tr0 up"));
  const std::string server = "192.0.2.31", token = "s3cret-token-0123456789";
  std::string path = dir_.Write(
      "vorla.ini",
      Config(Domain("home"), server + ":" + std::to_string(port_) + "\nstatus_token = " + token));
  ChildProcess child({VORLA_BINARY, "-c", path});
  const std::string url = "http://" + server + ":" + std::to_string(port_) + "/health";
  const std::string bearer = "Authorization: Bearer " + token;
  Answer answer;
  for (int i = 0; i < 500 && answer.status != 200; ++i) {
    answer = Ask("GET", url, {bearer});
    if (answer.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(200, answer.status) << child.err();

  struct Trickler {
    int fd;
    std::string source;
    std::chrono::steady_clock::time_point opened;
  };
  std::vector<Trickler> open;
  for (const auto& [source, count] : std::vector<std::pair<std::string, int>>{
           {"192.0.2.32", 5}, {"192.0.2.33", 4}, {"192.0.2.34", 4}, {"192.0.2.35", 4}}) {
    for (int i = 0; i < count; ++i) {
      int fd = ConnectFrom(source, server, port_);
      if (fd >= 0) open.push_back({fd, source, std::chrono::steady_clock::now()});
    }
  }
  // Two waiting for a head per address: three from 192.0.2.32 and two of
  // each other address closed at once.
  std::map<std::string, int> closedAtOnce;
  for (auto it = open.begin(); it != open.end();) {
    if (ClosedWithin(it->fd, it == open.begin() ? std::chrono::milliseconds(500)
                                                : std::chrono::milliseconds(0))) {
      ++closedAtOnce[it->source == "192.0.2.32" ? "one address" : "others"];
      ::close(it->fd);
      it = open.erase(it);
    } else {
      ::send(it->fd, "GET /health HTTP/1.1\r\nX: ", 25, MSG_NOSIGNAL);
      ++it;
    }
  }
  EXPECT_EQ((std::map<std::string, int>{{"one address", 3}, {"others", 6}}), closedAtOnce);
  EXPECT_EQ(8u, open.size());

  // The probe's request, from this machine, while every remote slot
  // trickles: answered at once.
  Answer probed;
  std::thread probe([&] {
    probed = Ask("GET", url, {bearer}, {"", "", std::chrono::milliseconds(1000)});
  });
  std::vector<std::chrono::steady_clock::duration> lasted;
  auto trickling = std::chrono::steady_clock::now();
  while (!open.empty()) {
    for (auto it = open.begin(); it != open.end();) {
      ::send(it->fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (ClosedWithin(it->fd, std::chrono::milliseconds(0))) {
        lasted.push_back(std::chrono::steady_clock::now() - it->opened);
        ::close(it->fd);
        it = open.erase(it);
      } else {
        ++it;
      }
    }
    if (open.empty() || std::chrono::steady_clock::now() - trickling > std::chrono::seconds(15)) {
      break;
    }
    // The clients' pace, not a wait for the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  probe.join();
  EXPECT_EQ(200, probed.status);
  EXPECT_EQ("ok\n", probed.body);
  ASSERT_EQ(8u, lasted.size()) << child.err();
  for (auto d : lasted) {
    EXPECT_GT(d, std::chrono::milliseconds(4500));
    EXPECT_LT(d, std::chrono::milliseconds(7000));
  }
  for (const Trickler& t : open) ::close(t.fd);
  testing_support::RunResult result = testing_support::RunProgram({VORLA_HEALTH, "-c", path});
  EXPECT_EQ(0, result.exitStatus) << result.err;
}

// An address that is not loopback: needs status_token (status 1 without
// it, naming the key, not the value); with it, a request without the token
// gets 401, with it 200, from the first request on and after a reload that
// failed. A port in use is status 1 too.
TEST_F(StatusTest, ANonLoopbackAddressNeedsTheToken) {
  if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
  ASSERT_TRUE(testing_support::Ip("link add st0 type veth peer name st1"));
  ASSERT_TRUE(testing_support::Ip("addr add 192.0.2.10/24 dev st0"));
  ASSERT_TRUE(testing_support::Ip("link set st0 up"));
  ASSERT_TRUE(testing_support::Ip("link set st1 up"));
  std::string listen = "192.0.2.10:" + std::to_string(port_);
  std::string path = dir_.Write("vorla.ini", Config(Domain("home"), listen));
  testing_support::RunResult refused = testing_support::RunProgram({VORLA_BINARY, "-c", path});
  EXPECT_EQ(1, refused.exitStatus);
  EXPECT_TRUE(refused.err.ends_with(
      "vorla: status_listen: an address that is not loopback needs status_token\n"))
      << refused.err;
  EXPECT_EQ(std::string::npos, refused.err.find("192.0.2.10"));

  const std::string token = "s3cret-token-0123456789";
  path = dir_.Write("vorla.ini", Config(Domain("home"), listen + "\nstatus_token = " + token));
  ChildProcess child({VORLA_BINARY, "-c", path});
  std::string url = "http://" + listen + "/health";
  Answer answer;
  for (int i = 0; i < 500 && answer.status == 0; ++i) {
    answer = Ask("GET", url);
    if (answer.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(401, answer.status);
  EXPECT_EQ(401, Ask("GET", url, {"Authorization: Bearer wrong-token-0123456789"}).status);
  EXPECT_EQ(401, Ask("POST", "http://" + listen + "/update").status);
  for (int i = 0; i < 500; ++i) {
    answer = Ask("GET", url, {"Authorization: Bearer " + token});
    if (answer.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(200, answer.status);
  testing_support::RunResult probe = testing_support::RunProgram({VORLA_HEALTH, "-c", path});
  EXPECT_EQ(0, probe.exitStatus) << probe.err;

  // A reload to an address it cannot listen on keeps the server it had,
  // token and all.
  std::string echoUrl = echo_.Url("/");
  std::string taken = echoUrl.substr(7, echoUrl.size() - 8);  // the echo service's
  dir_.Write("vorla.ini", Config(Domain("home"), taken));
  child.Kill(SIGHUP);
  // (The reason is the C library's text: glibc's "Address already in
  // use", musl's "Address in use".)
  EXPECT_TRUE(child.WaitForErr([](const std::string& err) {
    return std::regex_search(err, std::regex("重新加载配置失败：status_listen: cannot listen "
                                             "there: Address (already )?in use，继续使用原配置"));
  })) << child.err();
  EXPECT_EQ(401, Ask("GET", url).status);
  EXPECT_EQ(200, Ask("GET", url, {"Authorization: Bearer " + token}).status);
  dir_.Write("vorla.ini", Config(Domain("home"), listen + "\nstatus_token = " + token));

  // The port is taken now.
  std::string second =
      dir_.Write("second.ini", Config(Domain("home"), listen + "\nstatus_token = " + token));
  testing_support::RunResult inUse = testing_support::RunProgram({VORLA_BINARY, "-c", second});
  EXPECT_EQ(1, inUse.exitStatus);
  EXPECT_TRUE(std::regex_search(
      inUse.err,
      std::regex("vorla: status_listen: cannot listen there: Address (already )?in use\n$")))
      << inUse.err;
  EXPECT_EQ(std::string::npos, child.err().find(token));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists, so that the whole process moves.
  namespaceProblem = testing_support::EnterNetworkNamespace();
  return RUN_ALL_TESTS();
}
