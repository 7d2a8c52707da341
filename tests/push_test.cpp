// Routers' pushes (GET /nic/update, dyndns2) through the real binary: every
// answer word in the situation that gives it, the records set only by the
// pushes that name them, requests written as routers write them (a comma
// not escaped, a name in UTF-8, odd agents), both families with a suffix,
// HTTPS with a test certificate, a record DNSPod refuses, and a flood that
// cannot make vorla send DNSPod more than its rules allow.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/support/ask.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server.h"
#include "tests/support/mock_dnspod.h"
#include "tests/support/network_namespace.h"
#include "tests/support/temp_dir.h"
#include "vorla/idna.h"

namespace {

using testing_support::Answer;
using testing_support::ChildProcess;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::MockDnspod;
using Json = nlohmann::json;

std::string namespaceProblem = "not started";

constexpr char kPassword[] = "push-password-0123456789";
constexpr char kScale[] = "VORLA_TEST_TIME_SCALE=100";

// GET `url`; `userpwd` "user:password" for Basic (empty: none); `ca` the
// trust anchor for https; `bearer` a status token.
Answer Get(const std::string& url, const std::string& userpwd, const std::string& ca = "",
           const std::string& bearer = "") {
  std::vector<std::string> fields;
  if (!bearer.empty()) fields.push_back("Authorization: Bearer " + bearer);
  return testing_support::Ask("GET", url, fields, {userpwd, ca, std::chrono::seconds(30)});
}

// Sends `request` as it is on a new connection to 127.0.0.1:`port`; the
// status code and the body of the answer.
Answer Raw(int port, const std::string& request) {
  Answer answer;
  int fd = testing_support::ConnectLoopback(port);
  if (fd < 0) return answer;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
    size_t head = got.find("\r\n\r\n");
    std::smatch length;
    if (head != std::string::npos &&
        std::regex_search(got, length, std::regex("Content-Length: (\\d+)", std::regex::icase)) &&
        got.size() >= head + 4 + std::stoul(length[1])) {
      break;
    }
  }
  ::close(fd);
  std::smatch m;
  if (std::regex_search(got, m, std::regex("^HTTP/1\\.[01] (\\d\\d\\d)"))) {
    answer.status = std::stol(m[1]);
  }
  size_t head = got.find("\r\n\r\n");
  if (head != std::string::npos) {
    answer.headers = got.substr(0, head);
    answer.body = got.substr(head + 4);
  }
  return answer;
}

class PushTest : public ::testing::Test {
 protected:
  PushTest()
      : echo_([this](const HttpRequest&) {
          ++echoRequests_;
          return HttpReply::Text("198.51.100.7\n");
        }),
        mock_("12,abc", /*tls=*/false),
        port_(testing_support::FreeLoopbackPort()) {
    mock_.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
    mock_.AddRecord("example.org", {"12", "home", "AAAA", "2001:4860:1:1::1"});
    mock_.AddRecord("example.org", {"13", "www", "A", "192.0.2.1"});
    mock_.AddRecord("example.org", {"14", "家", "A", "192.0.2.1"});
  }

  std::string Config(const std::string& domains, const std::string& more = "") {
    return "[common]\nid = 12\ntoken = abc\nip_url = " + echo_.Url("/") +
           "\napi_url = " + mock_.BaseUrl() +
           "\nstatus_listen = 127.0.0.1:" + std::to_string(port_) +
           "\npush_password = " + kPassword + "\n" + more + domains;
  }
  static std::string Section(const std::string& name, const std::string& prefix,
                             const std::string& keys = "push = yes\n") {
    return "[domain<" + name + ">]\ndomain = example.org\nprefix = " + prefix + "\n" + keys;
  }
  std::string Url(const std::string& query, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/nic/update?" + query;
  }
  Answer Push(const std::string& query) {
    return Get(Url(query), std::string("vorla:") + kPassword);
  }
  // Waits until the first pass ended (GET /status shows it).
  Json FirstPass(ChildProcess& child, const std::string& token = "") {
    for (int i = 0; i < 1000; ++i) {
      Answer a = Get("http://127.0.0.1:" + std::to_string(port_) + "/status", "", "", token);
      if (a.status == 200) {
        Json doc = Json::parse(a.body);
        if (doc["last_pass"].is_object()) return doc;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no first pass: " << child.err();
    return Json();
  }
  std::string Value(const std::string& name, const std::string& type = "A") {
    for (const auto& r : mock_.Zone("example.org")) {
      if (r.name == name && r.type == type) return r.value;
    }
    return "";
  }
  size_t Updates() {
    std::vector<std::string> paths = mock_.Paths();
    return static_cast<size_t>(std::count(paths.begin(), paths.end(), "/Record.Ddns") +
                               std::count(paths.begin(), paths.end(), "/Record.Modify"));
  }

  testing_support::TempDir dir_;
  std::atomic<int> echoRequests_{0};
  HttpServer echo_;
  MockDnspod mock_;
  int port_;
};

// Every answer word and the whole-request answers, each where it comes
// from; only the named push sections change, and /status and /health say
// what a push section waits for and what it was last pushed.
TEST_F(PushTest, AnswersInTheProtocolsWords) {
  std::string path = dir_.Write(
      "vorla.ini",
      Config(Section("home", "home") + Section("www", "www", "") + Section("family", "家")));
  ChildProcess child({VORLA_BINARY, "-c", path}, {kScale});
  Json doc = FirstPass(child);
  // Before the first push: healthy, waiting, the record left as it is, and
  // the pass failed nothing.
  EXPECT_EQ("ok", doc["health"]) << doc.dump();
  EXPECT_EQ("ok", doc["last_pass"]["result"]) << doc.dump();
  EXPECT_EQ("waiting", doc["records"][0]["state"]);
  EXPECT_TRUE(doc["records"][0]["push"].is_null());
  EXPECT_FALSE(doc["records"][1].contains("push"));
  EXPECT_EQ("192.0.2.1", Value("home"));
  EXPECT_EQ("198.51.100.7", Value("www"));  // its echo's, as ever
  bool waiting = false;
  for (const Json& source : doc["addresses"]) {
    waiting = waiting || (source["source"] == "pushes to domain<home>" &&
                          source["problem"] == "waiting for a push");
  }
  EXPECT_TRUE(waiting) << doc["addresses"].dump();

  // No credentials: the challenge, which is no failure.
  Answer challenge = Get(Url("hostname=home.example.org&myip=203.0.113.5"), "");
  EXPECT_EQ(401, challenge.status);
  EXPECT_NE(std::string::npos, challenge.headers.find("WWW-Authenticate: Basic realm=\"vorla\""))
      << challenge.headers;

  // good: the mock holds the value before the answer comes.
  Answer good = Push("hostname=home.example.org&myip=203.0.113.5");
  EXPECT_EQ(200, good.status);
  EXPECT_EQ("good 203.0.113.5\n", good.body);
  EXPECT_EQ("203.0.113.5", Value("home"));
  // nochg: nothing is sent to DNSPod.
  size_t requests = mock_.Paths().size();
  EXPECT_EQ("nochg 203.0.113.5\n", Push("hostname=home.example.org&myip=203.0.113.5").body);
  EXPECT_EQ(requests, mock_.Paths().size());
  // Two names, one unknown, in the order asked; ASCII case aside.
  EXPECT_EQ("nohost\ngood 203.0.113.6\n",
            Push("hostname=nope.example.org,HOME.Example.ORG&myip=203.0.113.6").body);
  // A family no section of the name takes: nohost.
  EXPECT_EQ("nohost\n", Push("hostname=home.example.org&myip=2001:4860:1:2::1").body);
  // www has no push: nohost, and its record is its echo's.
  EXPECT_EQ("nohost\n", Push("hostname=www.example.org&myip=203.0.113.6").body);
  EXPECT_EQ("198.51.100.7", Value("www"));

  // As a router writes it: the comma not escaped, a name in UTF-8, an odd
  // agent; then the same name in A-labels.
  const std::string auth =
      "Authorization: Basic " + std::string("dm9ybGE6cHVzaC1wYXNzd29yZC0wMTIzNDU2Nzg5") + "\r\n";
  Answer raw = Raw(port_,
                   "GET /nic/update?hostname=家.example.org,home.example.org&myip=203.0.113.7, "
                   "HTTP/1.1\r\nHost: nas.lan:8053\r\nUser-Agent: Fritz!Box DDNS/1.0 (compatible; "
                   "\"x\") ;;\r\n" +
                       auth + "\r\n");
  EXPECT_EQ(200, raw.status) << raw.headers;
  EXPECT_EQ("good 203.0.113.7\ngood 203.0.113.7\n", raw.body);
  EXPECT_EQ("203.0.113.7", Value("家"));
  const std::string alabels = vorla::ToALabels("家.example.org").first;
  EXPECT_EQ("nochg 203.0.113.7\n", Push("hostname=" + alabels + "&myip=203.0.113.7").body);

  // Whole requests refused, nothing changed.
  EXPECT_EQ("notfqdn\n", Push("myip=203.0.113.8").body);
  EXPECT_EQ("notfqdn\n", Push("hostname=home&myip=203.0.113.8").body);
  EXPECT_EQ("notfqdn\n", Push("hostname=%C2%AD&myip=203.0.113.8").body);
  EXPECT_EQ("notfqdn\n", Push("hostname=%C2%AD.example.org&myip=203.0.113.8").body);
  std::string many = "hostname=";
  for (int i = 0; i < 21; ++i) many += (i ? "," : "") + std::string("home.example.org");
  EXPECT_EQ("numhost\n", Push(many + "&myip=203.0.113.8").body);
  for (const char* bad :
       {"hostname=home.example.org", "hostname=home.example.org&myip=192.168.1.2",
        "hostname=home.example.org&myip=203.0.113", "hostname=home.example.org&myip=2001:db8::1",
        "hostname=home.example.org&myip=192.0.0.2", "hostname=home.example.org&myip=198.18.0.1",
        "hostname=home.example.org&myip=203.0.113.010"}) {
    EXPECT_EQ(400, Push(bad).status) << bad;
  }
  // An address nobody could reach is logged, naming its block.
  EXPECT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find(
               "推送地址被拒绝：192.0.0.2 is not globally reachable (192.0.0.0/29, IPv4 "
               "service continuity prefix, DS-Lite)，来自127.0.0.1") != std::string::npos;
  })) << child.err();
  EXPECT_EQ("203.0.113.7", Value("home"));

  doc = FirstPass(child);
  const Json& pushed = doc["records"][0]["push"];
  EXPECT_EQ("203.0.113.7", pushed["address"]) << doc.dump();
  EXPECT_EQ("127.0.0.1", pushed["client"]);
  EXPECT_TRUE(pushed["time"].is_string());
  EXPECT_EQ("holds", doc["records"][0]["state"]);

  // abuse: after 5 wrong passwords from the router's address (shared, say,
  // behind a NAT) a wrong one is not even checked, while the router's
  // right one is let through and clears the address; no credentials are
  // still challenged.
  auto wrong = [&] {
    return Get(Url("hostname=home.example.org&myip=203.0.113.9"), "vorla:wrong").body;
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ("badauth\n", wrong());
  EXPECT_EQ("abuse\n", wrong());
  EXPECT_EQ(401, Get(Url("hostname=home.example.org&myip=203.0.113.9"), "").status);
  EXPECT_EQ("good 203.0.113.9\n", Push("hostname=home.example.org&myip=203.0.113.9").body);
  EXPECT_EQ("203.0.113.9", Value("home"));
  EXPECT_EQ("badauth\n", wrong());
}

// While DNSPod's API is paused a push is answered 911 and sends nothing;
// the push that met the refusal is 911 too.
TEST_F(PushTest, APausedApiIs911) {
  mock_.SetOverride([](const HttpRequest&) -> std::optional<HttpReply> {
    return HttpReply::Text(testing_support::DnspodFailure("-1", "Login failed"));
  });
  std::string path = dir_.Write("vorla.ini", Config(Section("home", "home")));
  ChildProcess child({VORLA_BINARY, "-c", path}, {kScale});
  FirstPass(child);
  EXPECT_EQ("911\n", Push("hostname=home.example.org&myip=203.0.113.5").body);
  size_t requests = mock_.Paths().size();
  EXPECT_EQ(1u, requests);
  EXPECT_EQ("911\n", Push("hostname=home.example.org&myip=203.0.113.6").body);
  EXPECT_EQ(requests, mock_.Paths().size());
}

// After a restart nothing is known of the record: the first push reads it
// and, when it holds the address already, answers nochg without setting
// it. A record DNSPod refuses is dnserr, beside a name that is set; the
// status token does not apply to pushes.
TEST_F(PushTest, ReadFirstAndRefusedRecords) {
  mock_.SetOverride([](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Path() == "/Record.Ddns" && r.Form()["record_id"] == "13") {
      return HttpReply::Text(testing_support::DnspodFailure("17", "Record value invalid"));
    }
    return std::nullopt;
  });
  std::string path = dir_.Write("vorla.ini", Config(Section("home", "home") + Section("www", "www"),
                                                    "status_token = status-token-0123456789\n"));
  ChildProcess child({VORLA_BINARY, "-c", path}, {kScale});
  FirstPass(child, "status-token-0123456789");
  EXPECT_EQ("nochg 192.0.2.1\n", Push("hostname=home.example.org&myip=192.0.2.1").body);
  EXPECT_EQ(std::vector<std::string>{"/Record.List"}, mock_.Paths());
  EXPECT_EQ("good 203.0.113.5\ndnserr\n",
            Push("hostname=home.example.org,www.example.org&myip=203.0.113.5").body);
  EXPECT_EQ("203.0.113.5", Value("home"));
  EXPECT_EQ("192.0.2.1", Value("www"));
  EXPECT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("域名记录：www.example.org，刷新失败") != std::string::npos;
  })) << child.err();
}

// One name with an A and an AAAA section answers one line with both
// values; the AAAA record holds the pushed prefix with its suffix.
TEST_F(PushTest, BothFamiliesAndASuffix) {
  std::string path = dir_.Write(
      "vorla.ini",
      Config(Section("home", "home") +
             Section("home6", "home", "type = AAAA\nip6_suffix = ::10/64\npush = yes\n")));
  ChildProcess child({VORLA_BINARY, "-c", path}, {kScale});
  FirstPass(child);
  EXPECT_EQ("good 203.0.113.5,2001:4860:1:2::10\n",
            Push("hostname=home.example.org&myip=203.0.113.5,2001:4860:1:2::99").body);
  EXPECT_EQ("203.0.113.5", Value("home"));
  EXPECT_EQ("2001:4860:1:2::10", Value("home", "AAAA"));
  // myipv6 too; an IPv6-only push leaves the A record alone.
  EXPECT_EQ("good 2001:4860:1:3::10\n",
            Push("hostname=home.example.org&myipv6=2001:4860:1:3::1").body);
  EXPECT_EQ("203.0.113.5", Value("home"));
}

// A value DNSPod lists in another form of the same address (upper case,
// zeros written out) is that address: the push is nochg, nothing is set.
TEST_F(PushTest, AnAddressInAnotherFormIsTheSame) {
  mock_.AddRecord("example.org", {"16", "v6", "AAAA", "2001:4860:0001:0001:0:0:0:00AB"});
  std::string path =
      dir_.Write("vorla.ini", Config(Section("v6", "v6", "push = yes\ntype = AAAA\n")));
  ChildProcess child({VORLA_BINARY, "-c", path}, {kScale});
  FirstPass(child);
  EXPECT_EQ("nochg 2001:4860:1:1::ab\n",
            Push("hostname=v6.example.org&myip=2001:4860:1:1::ab").body);
  EXPECT_EQ(0u, Updates());
  EXPECT_EQ("nochg 2001:4860:1:1::ab\n",
            Push("hostname=v6.example.org&myip=2001:4860:1:1::ab").body);
  EXPECT_EQ(0u, Updates());
}

// With a certificate the server speaks HTTPS; a build whose server library
// has no TLS (the self-contained one) refuses the key, naming it.
TEST_F(PushTest, OverHttpsWithACertificate) {
  const std::string cert = dir_.path() + "/status.crt", key = dir_.path() + "/status.key";
  std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout " +
      key + " -out " + cert +
      " -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 "
      ">/dev/null 2>&1";
  ASSERT_EQ(0, std::system(make.c_str()));
  // A file that cannot be read ends the program at start-up, naming the key.
  {
    std::string missing = dir_.Write(
        "missing.ini", Config(Section("home", "home"),
                              "status_cert = " + cert + "\nstatus_key = " + key + ".gone\n"));
    ChildProcess refused({VORLA_BINARY, "-c", missing}, {kScale});
    ASSERT_TRUE(refused.Wait());
    EXPECT_EQ(1, refused.exitStatus());
    EXPECT_TRUE(
        refused.err().find("vorla: status_key: cannot read the file") != std::string::npos ||
        refused.err().find("status_cert: this build serves plain HTTP only") != std::string::npos)
        << refused.err();
  }
  // An encrypted key is refused at once, never waiting for a pass phrase on
  // the terminal it was started from (a pseudo-terminal: script's).
  {
    const std::string encrypted = dir_.path() + "/encrypted.key";
    ASSERT_EQ(0, std::system(("openssl pkey -in " + key + " -out " + encrypted +
                              " -aes256 -passout pass:secret-phrase >/dev/null 2>&1")
                                 .c_str()));
    std::string file = dir_.Write(
        "encrypted.ini", Config(Section("home", "home"),
                                "status_cert = " + cert + "\nstatus_key = " + encrypted + "\n"));
    ChildProcess refused(
        {"/usr/bin/script", "-qec", std::string(VORLA_BINARY) + " -c " + file, "/dev/null"},
        {kScale});
    ASSERT_TRUE(refused.Wait(std::chrono::seconds(10))) << refused.out();
    EXPECT_EQ(1, refused.exitStatus()) << refused.out();
    EXPECT_TRUE(
        refused.out().find("vorla: status_key: the key is encrypted; give an unencrypted key") !=
            std::string::npos ||
        refused.out().find("status_cert: this build serves plain HTTP only") != std::string::npos)
        << refused.out();
    EXPECT_EQ(std::string::npos, refused.out().find("pass phrase")) << refused.out();
  }
  std::string path = dir_.Write(
      "vorla.ini",
      Config(Section("home", "home"), "status_cert = " + cert + "\nstatus_key = " + key + "\n"));
  ChildProcess child({VORLA_BINARY, "-c", path}, {kScale});
  if (child.Wait(std::chrono::milliseconds(500))) {
    // Only a build without TLS may refuse, and then with this line.
    ASSERT_NE(nullptr, std::getenv("VORLA_TEST_BINARY")) << child.err();
    EXPECT_EQ(1, child.exitStatus());
    EXPECT_NE(std::string::npos, child.err().find("status_cert: this build serves plain HTTP only"))
        << child.err();
    return;
  }
  Answer answer;
  for (int i = 0; i < 500 && answer.status == 0; ++i) {
    answer = Get(Url("hostname=home.example.org&myip=203.0.113.5", "https"),
                 std::string("vorla:") + kPassword, cert);
    if (answer.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ("good 203.0.113.5\n", answer.body) << child.err();
  EXPECT_EQ(
      0, Get(Url("hostname=home.example.org&myip=203.0.113.6"), std::string("vorla:") + kPassword)
             .status);  // no plain HTTP beside it
}

// A flood of pushes with a new address each from four routers at once:
// every push is answered by the pass that read it (never 911: no hold-down
// delays a push's pass), pushes that come while a pass runs share the next
// one, and the record ends with the last address.
TEST_F(PushTest, AFloodSharesPasses) {
  std::string path = dir_.Write("vorla.ini", Config(Section("home", "home")));
  ChildProcess child({VORLA_BINARY, "-c", path}, {kScale});
  FirstPass(child);
  std::atomic<int> answered{0}, next{1};
  std::vector<std::thread> routers;
  for (int t = 0; t < 4; ++t) {
    routers.emplace_back([&] {
      for (int n; (n = next++) <= 60;) {
        Answer a = Push("hostname=home.example.org&myip=203.0.113." + std::to_string(n));
        if (a.status == 200 &&
            std::regex_match(a.body, std::regex("good 203\\.0\\.113\\.\\d+\n"))) {
          ++answered;
        } else {
          ADD_FAILURE() << a.status << " " << a.body;
        }
      }
    });
  }
  for (std::thread& router : routers) router.join();
  EXPECT_EQ(60, answered.load());
  EXPECT_LE(Updates(), 60u);
  // The last push is set (by its own pass at the latest).
  Answer last = Push("hostname=home.example.org&myip=203.0.113.200");
  EXPECT_EQ("good 203.0.113.200\n", last.body);
}

// A router that pushes a new address right after each answer, for two
// minutes (of the test's clock, as the hold is, and within the hourly
// ceiling), gets good every time, and
// so does a second router pushing now and then beside it: no interface
// hold-down spaces pushes, and one router's pushes do not hold up another's.
TEST_F(PushTest, SteadyPushersAreAnsweredGood) {
  mock_.AddRecord("example.org", {"15", "office", "A", "192.0.2.1"});
  std::string path =
      dir_.Write("vorla.ini", Config(Section("home", "home") + Section("office", "office")));
  ChildProcess child({VORLA_BINARY, "-c", path}, {kScale});
  FirstPass(child);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120) / 100;
  std::atomic<int> steady{0}, other{0};
  std::thread second([&] {
    for (int n = 1; std::chrono::steady_clock::now() < until; ++n) {
      std::string ip = "198.51.100." + std::to_string(n % 250 + 1);
      EXPECT_EQ("good " + ip + "\n", Push("hostname=office.example.org&myip=" + ip).body);
      ++other;
      // The second router's pace (its pushes are spaced, as routers' are).
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // (At most 400 pushes: the hourly ceiling of 1,800 requests to DNSPod
  // holds for pushes too, and two minutes of loopback would pass it.)
  for (int n = 1; n <= 400 && std::chrono::steady_clock::now() < until; ++n) {
    std::string ip = "203.0.113." + std::to_string(n % 250 + 1);
    EXPECT_EQ("good " + ip + "\n", Push("hostname=home.example.org&myip=" + ip).body) << n;
    ++steady;
  }
  second.join();
  EXPECT_GT(steady.load(), 10);
  EXPECT_GT(other.load(), 5);
}

// The CPU time of every thread of process `pid` so far, in milliseconds.
double CpuMs(pid_t pid) {
  double total = 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e6;
  }
  return total;
}

// Clients pushing at once, each on its own connections one request at a
// time (right passwords for a value the record holds, wrong ones beside
// them): every request is answered at once, and vorla spends about what it
// spends on one client at a time (an idle wait costs nothing).
TEST_F(PushTest, ConcurrentClientsAreEachAnsweredAtOnce) {
  std::string path = dir_.Write("vorla.ini", Config(Section("home", "home")));
  ChildProcess child({VORLA_BINARY, "-c", path}, {kScale});
  FirstPass(child);
  ASSERT_EQ("good 203.0.113.5\n", Push("hostname=home.example.org&myip=203.0.113.5").body);
  // Each client's requests, alternating right and wrong credentials; the
  // CPU per request.
  auto run = [&](int clients) {
    const double before = CpuMs(child.pid());
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < 20; ++i) {
          const bool right = (i + c) % 2 == 0;
          const auto start = std::chrono::steady_clock::now();
          Answer a = Get(Url("hostname=home.example.org&myip=203.0.113.5"),
                         right ? std::string("vorla:") + kPassword : "vorla:wrong");
          const auto took = std::chrono::steady_clock::now() - start;
          EXPECT_TRUE(right ? a.body == "nochg 203.0.113.5\n"
                            : a.body == "badauth\n" || a.body == "abuse\n")
              << clients << " clients, request " << i << ": " << a.status << " " << a.body;
          EXPECT_LT(took, std::chrono::seconds(1)) << clients << " clients, request " << i;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return (CpuMs(child.pid()) - before) / (clients * 20);
  };
  const double alone = run(1);
  for (int clients : {4, 12}) {
    // Twice one client's, and a millisecond for the noise of small figures.
    EXPECT_LE(run(clients), 2 * alone + 1.0) << clients << " clients; one: " << alone << " ms";
  }
}

// Connections from `sources` (`each` from every one) that send half a head
// and wait, opened again whenever the server closes one, until destroyed:
// what a host that means to starve the server does.
class Tricklers {
 public:
  Tricklers(const std::vector<std::string>& sources, int each, const std::string& server,
            int port) {
    for (const std::string& source : sources) {
      for (int i = 0; i < each; ++i) slots_.push_back({source, -1});
    }
    thread_ = std::thread([this, server, port] {
      while (!stop_) {
        std::vector<pollfd> polled;
        for (Slot& slot : slots_) {
          if (slot.fd < 0) {
            slot.fd = testing_support::ConnectFrom(slot.source, server, port);
            if (slot.fd >= 0) ::send(slot.fd, "GET /nic/update?host", 20, MSG_NOSIGNAL);
            ++opened_;
          }
          polled.push_back({slot.fd, POLLIN, 0});
        }
        ::poll(polled.data(), polled.size(), 20);
        for (size_t i = 0; i < slots_.size(); ++i) {
          if (polled[i].revents == 0) continue;
          char c;
          if (::read(slots_[i].fd, &c, 1) <= 0) {
            ::close(slots_[i].fd);
            slots_[i].fd = -1;
          }
        }
      }
      for (Slot& slot : slots_) ::close(slot.fd);
    });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
  }
  int Opened() const { return opened_; }

 private:
  struct Slot {
    std::string source;
    int fd;
  };
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

// Hosts on the LAN without credentials that keep every connection they can
// half-sent (four addresses, four each, opened again when cut) cannot keep
// a router at a fifth address out: it gets good on each of 10 pushes. One
// IPv6 host with 16 addresses in one /64 keeps no more than one address
// would.
TEST_F(PushTest, TricklingHostsCannotStarveARouter) {
  if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
  ASSERT_TRUE(testing_support::Ip("link add pu0 type veth peer name pu1"));
  for (int host = 51; host <= 56; ++host) {
    ASSERT_TRUE(testing_support::Ip("addr add 192.0.2." + std::to_string(host) + "/24 dev pu0"));
  }
  for (int host = 1; host <= 17; ++host) {
    ASSERT_TRUE(
        testing_support::Ip("addr add 2001:db8:5::" + std::to_string(host) + "/64 dev pu0 nodad"));
  }
  ASSERT_TRUE(testing_support::Ip("addr add 2001:db8:6::1/64 dev pu0 nodad"));
  ASSERT_TRUE(testing_support::Ip("link set pu0 up"));
  ASSERT_TRUE(testing_support::Ip("link set pu1 up"));
  auto listening = [&](const std::string& at) {
    std::string text = Config(Section("home", "home"), "status_token = s3cret-token-0123456789\n");
    const std::string loopback = "127.0.0.1:" + std::to_string(port_);
    return text.replace(text.find(loopback), loopback.size(), at + ":" + std::to_string(port_));
  };
  auto push = [&](const std::string& url, const std::string& source) {
    return testing_support::Ask(
        "GET", url, {}, {std::string("vorla:") + kPassword, "", std::chrono::seconds(10), source});
  };
  {
    ChildProcess child({VORLA_BINARY, "-c", dir_.Write("v4.ini", listening("192.0.2.51"))},
                       {kScale});
    const std::string base = "http://192.0.2.51:" + std::to_string(port_) + "/nic/update?";
    Answer first;
    for (int i = 0; i < 500 && first.status == 0; ++i) {
      first = push(base + "hostname=home.example.org&myip=203.0.113.1", "192.0.2.56");
      if (first.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ("good 203.0.113.1\n", first.body) << child.err();
    Tricklers lan({"192.0.2.52", "192.0.2.53", "192.0.2.54", "192.0.2.55"}, 4, "192.0.2.51", port_);
    while (lan.Opened() < 16) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int good = 0;
    for (int n = 2; n <= 11; ++n) {
      const std::string ip = "203.0.113." + std::to_string(n);
      Answer a = push(base + "hostname=home.example.org&myip=" + ip, "192.0.2.56");
      good += a.body == "good " + ip + "\n";
    }
    EXPECT_EQ(10, good);
  }
  ChildProcess child({VORLA_BINARY, "-c", dir_.Write("v6.ini", listening("[2001:db8:6::1]"))},
                     {kScale});
  const std::string server = "2001:db8:6::1";
  Answer up;
  for (int i = 0; i < 500 && up.status == 0; ++i) {
    up = push("http://[" + server + "]:" + std::to_string(port_) +
                  "/nic/update?hostname=home.example.org&myip=203.0.113.20",
              "2001:db8:5::17");
    if (up.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ("good 203.0.113.20\n", up.body) << child.err();
  std::vector<int> fds;
  for (int host = 1; host <= 16; ++host) {
    int fd = testing_support::ConnectFrom("2001:db8:5::" + std::to_string(host), server, port_);
    if (fd >= 0) ::send(fd, "GET /health HTTP/1.1\r\n", 22, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  // The server closes all but the last two (each new one replaces its
  // host's oldest); a loaded machine may take a while to get there.
  std::vector<bool> closed(fds.size(), false);
  size_t closedCount = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
       closedCount < fds.size() - 2 && std::chrono::steady_clock::now() < until;) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (closed[i] || fds[i] < 0) continue;
      if (testing_support::ClosedWithin(fds[i], std::chrono::milliseconds(10))) {
        closed[i] = true;
        ++closedCount;
      }
    }
  }
  int open = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] < 0) continue;
    open += !closed[i] && !testing_support::ClosedWithin(fds[i], std::chrono::milliseconds(100));
    ::close(fds[i]);
  }
  EXPECT_EQ(2, open);
}

// Wrong passwords from 60,000 addresses leave the server as quick and as
// small as it was: the failures of only the last 4,096 are kept, and one
// more costs what one costs.
TEST_F(PushTest, ManyFailingAddressesCostLittle) {
  std::string path = dir_.Write("vorla.ini", Config(Section("home", "home")));
  ChildProcess child({VORLA_BINARY, "-c", path}, {kScale});
  FirstPass(child);
  auto rssKb = [&] {
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    }
    return 0L;
  };
  const std::string request =
      "GET /nic/update?hostname=home.example.org&myip=203.0.113.5 HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Basic dm9ybGE6d3Jvbmc=\r\nConnection: close\r\n\r\n";
  // 60,000 addresses of 127.1.0.0 and up, one wrong password each.
  auto fail = [&](uint32_t from, uint32_t to) {
    std::atomic<uint32_t> next{from};
    std::atomic<int> badauth{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (uint32_t n; (n = next++) < to;) {
          const std::string source = "127." + std::to_string(1 + (n >> 16)) + "." +
                                     std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
          int fd = testing_support::ConnectFrom(source, "127.0.0.1", port_);
          if (fd < 0) continue;
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
          bool closed = false;
          std::string got = testing_support::ReadUntilClosed(fd, std::chrono::seconds(5), &closed);
          badauth += got.find("\r\n\r\nbadauth\n") != std::string::npos;
          ::close(fd);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return badauth.load();
  };
  const long before = rssKb();
  EXPECT_EQ(5000, fail(0, 5000));
  EXPECT_EQ(55000, fail(5000, 60000));
  const long after = rssKb();
  // The kernel's view of the program's file: under qemu-user it is the
  // emulator, whose memory (its translations among it) is no figure of
  // vorla's. Nor is a sanitizer's allocator's, which keeps what is freed.
  std::error_code error;
  const std::string exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", error)
          .filename()
          .string();
  bool ownAllocator = exe.find("qemu") == std::string::npos;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  ownAllocator = false;
#endif
  if (ownAllocator) {
    EXPECT_LT(after - before, 1024) << before << " kB, then " << after << " kB";
  }
  const auto start = std::chrono::steady_clock::now();
  Answer health = Get("http://127.0.0.1:" + std::to_string(port_) + "/health", "");
  EXPECT_EQ(200, health.status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
  namespaceProblem = testing_support::EnterNetworkNamespace();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
