// confirm_ns: each update confirmed at the zone's authoritative name
// servers. The confirmer in-process against the test DNS server, and the
// real program: the live line, event and status, the warning after the
// limit, and (in a network and mount namespace of its own, as root) the
// zone's NS records found through the system's resolver. Like
// netlink_test, main() moves the whole process into those namespaces.
#include "vorla/ns_confirm.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/dns_server.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/mock_dnspod.h"
#include "tests/support/notify_socket.h"
#include "tests/support/temp_dir.h"
#include "vorla/dns_answer.h"

namespace {

using testing_support::ChildProcess;
using testing_support::DnsServer;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::kDnsA;
using testing_support::kDnsAaaa;
using testing_support::kDnsNs;
using testing_support::MockDnspod;
using testing_support::StampedMessages;

std::string namespaceProblem;  // empty when the process has namespaces of its own

// A DNS reply for the table below: header, the question for home.example.org
// of `type`, and `answers` records of that type with `data`.
std::string Reply(uint8_t flags2, uint8_t flags3, uint16_t type, std::vector<std::string> data) {
  std::string out = {'\x12',
                     '\x34',
                     static_cast<char>(flags2),
                     static_cast<char>(flags3),
                     0,
                     1,
                     0,
                     static_cast<char>(data.size()),
                     0,
                     0,
                     0,
                     0};
  std::string name =
      "\x04home\x07"
      "example\x03org";
  out += name + '\0' + '\0' + static_cast<char>(type) + '\0' + '\x01';
  for (const std::string& d : data) {
    out += "\xC0\x0C";
    out += '\0';
    out += static_cast<char>(type);
    out += std::string("\0\x01\0\0\0\x3c\0", 7) + static_cast<char>(d.size()) + d;
  }
  return out;
}

TEST(ReadDnsAnswer, HeaderAndRecords) {
  struct Case {
    std::string reply;
    int type;
    std::string described;
  } cases[] = {
      {Reply(0x84, 0x00, 1, {std::string("\xC6\x33\x64\x07", 4)}), 1, "198.51.100.7"},
      {Reply(0x80, 0x00, 1, {std::string("\xC6\x33\x64\x07", 4)}), 1,
       "198.51.100.7 (not authoritative)"},
      {Reply(0x84, 0x00, 1,
             {std::string("\xC6\x33\x64\x08", 4), std::string("\xC6\x33\x64\x07", 4)}),
       1, "198.51.100.7,198.51.100.8"},
      {Reply(0x84, 0x00, 28, {std::string("\x24\x09\x8a\x00", 4) + std::string(11, '\0') + "\x07"}),
       28, "2409:8a00::7"},
      {Reply(0x84, 0x00, 1, {}), 1, "no record"},
      {Reply(0x84, 0x03, 1, {}), 1, "NXDOMAIN"},
      {Reply(0x84, 0x02, 1, {}), 1, "SERVFAIL"},
      {Reply(0x84, 0x05, 1, {}), 1, "REFUSED"},
      {Reply(0x84, 0x04, 1, {}), 1, "rcode 4"},
      {Reply(0x04, 0x00, 1, {}), 1, "unreadable"},  // a query
      {std::string("\x12\x34\x84\x00", 4), 1, "unreadable"},
  };
  for (const Case& c : cases) {
    vorla::DnsAnswer answer = vorla::ReadDnsAnswer(
        reinterpret_cast<const unsigned char*>(c.reply.data()), c.reply.size(), c.type);
    EXPECT_EQ(c.described, vorla::DescribeDnsAnswer(answer));
  }
  // An "A" record of the wrong size confirms nothing: c-ares before 1.22
  // passes over it, later releases refuse the whole answer.
  std::string shortRecord = Reply(0x84, 0x00, 1, {std::string("\xC6\x33", 2)});
  vorla::DnsAnswer answer = vorla::ReadDnsAnswer(
      reinterpret_cast<const unsigned char*>(shortRecord.data()), shortRecord.size(), 1);
  EXPECT_TRUE(answer.values.empty());
  std::string described = vorla::DescribeDnsAnswer(answer);
  EXPECT_TRUE(described == "no record" || described == "unreadable") << described;
  std::string truncated = Reply(0x86, 0x00, 1, {});
  EXPECT_TRUE(vorla::ReadDnsAnswer(reinterpret_cast<const unsigned char*>(truncated.data()),
                                   truncated.size(), 1)
                  .truncated);
}

// The confirmer in-process, with a schedule a hundred times as fast.
class NsConfirmerTest : public ::testing::Test {
 protected:
  NsConfirmerTest() {
    timing_.first = std::chrono::milliseconds(10);
    timing_.fastStep = std::chrono::milliseconds(20);
    timing_.fastUntil = std::chrono::milliseconds(300);
    timing_.slowStep = std::chrono::milliseconds(300);
    timing_.limit = std::chrono::milliseconds(1500);
    timing_.queryTimeout = std::chrono::milliseconds(200);
  }
  vorla::ConfirmRequest Request(const std::vector<DnsServer*>& servers,
                                const std::string& name = "home") {
    vorla::ConfirmRequest r;
    r.record = name + ".example.org";
    r.queryName = r.record;
    r.zone = "example.org";
    r.type = "A";
    r.address = r.value = "198.51.100.7";
    r.oldValue = "192.0.2.1";
    for (DnsServer* s : servers) r.servers.push_back({"127.0.0.1", s->port()});
    r.updatedAt = std::chrono::steady_clock::now();
    return r;
  }
  std::vector<vorla::ConfirmOutcome> Run(const std::vector<vorla::ConfirmRequest>& requests) {
    std::mutex mu;
    std::vector<vorla::ConfirmOutcome> outcomes;
    vorla::NsConfirmer confirmer(
        [&](const vorla::ConfirmOutcome& o) {
          std::lock_guard<std::mutex> lock(mu);
          outcomes.push_back(o);
        },
        vorla::SystemClock(), timing_);
    for (const auto& r : requests) confirmer.Watch(r);
    confirmer.WaitIdle();
    return outcomes;
  }
  vorla::ConfirmTiming timing_;
};

// Live when every server answers with authority, the new value and not the
// old one; a truncated UDP answer is asked again over TCP; a server that
// answers without AA, keeps the old value or stays silent does not confirm,
// and the outcome says what each answered.
TEST_F(NsConfirmerTest, WhatConfirmsAndWhatDoesNot) {
  DnsServer good, truncating, later;
  for (DnsServer* s : {&good, &truncating, &later}) {
    ASSERT_TRUE(s->listening());
    s->Set("home.example.org", kDnsA, {"192.0.2.1"});
  }
  good.Set("home.example.org", kDnsA, {"198.51.100.7"});
  truncating.Set("home.example.org", kDnsA, {"198.51.100.7", "198.51.100.9"});
  truncating.SetTruncateUdp(true);
  later.Set("home.example.org", kDnsA, {"198.51.100.7"}, std::chrono::milliseconds(150));
  std::vector<vorla::ConfirmOutcome> live = Run({Request({&good, &truncating, &later})});
  ASSERT_EQ(1u, live.size());
  EXPECT_TRUE(live[0].live) << live[0].failure;
  EXPECT_EQ(3u, live[0].servers);
  EXPECT_EQ("域名记录：home.example.org，已在3台权威DNS服务器生效（更新后0秒）\n",
            vorla::ConfirmLine(live[0]));
  bool overTcp = false;
  for (const auto& q : truncating.Queries()) {
    overTcp = overTcp || q.tcp;
    EXPECT_FALSE(q.recursionDesired);
  }
  EXPECT_TRUE(overTcp);

  DnsServer notAuthoritative, stale, silent;
  notAuthoritative.Set("home.example.org", kDnsA, {"198.51.100.7"});
  notAuthoritative.SetAuthoritative(false);
  stale.Set("home.example.org", kDnsA, {"198.51.100.7", "192.0.2.1"});
  silent.SetSilent(true);
  std::vector<vorla::ConfirmOutcome> failed =
      Run({Request({&good, &notAuthoritative, &stale, &silent})});
  ASSERT_EQ(1u, failed.size());
  EXPECT_FALSE(failed[0].live);
  EXPECT_EQ(3u, failed[0].pending);
  std::string n = std::to_string(notAuthoritative.port()), s = std::to_string(stale.port()),
              q = std::to_string(silent.port());
  EXPECT_EQ("127.0.0.1:" + n + "=198.51.100.7 (not authoritative)，127.0.0.1:" + s +
                "=192.0.2.1,198.51.100.7，127.0.0.1:" + q + "=timeout",
            failed[0].failure);
  EXPECT_EQ("域名记录：home.example.org，更新10分钟后仍有3台权威DNS服务器未生效：" +
                failed[0].failure + "\n",
            vorla::ConfirmLine(failed[0]));
  EXPECT_EQ("not live on 3 of 4 name servers 10 minutes after the update",
            vorla::ConfirmStatus(failed[0]));
  // Asked again and again until the limit; the good one once.
  EXPECT_GE(stale.Queries().size(), 10u);
  EXPECT_EQ(2u, good.Queries().size());  // once per watch
}

// Every round asks the server itself: an answer with a long TTL (DNSPod's
// default is 600 s) is never served again from a resolver library's cache,
// so the switch is seen on the round after it.
TEST_F(NsConfirmerTest, EveryRoundAsksTheServer) {
  DnsServer server;
  server.SetTtl(600);
  server.Set("home.example.org", kDnsA, {"192.0.2.1"});
  server.Set("home.example.org", kDnsA, {"198.51.100.7"}, std::chrono::milliseconds(100));
  std::vector<vorla::ConfirmOutcome> outcomes = Run({Request({&server})});
  ASSERT_EQ(1u, outcomes.size());
  EXPECT_TRUE(outcomes[0].live) << outcomes[0].failure;
  EXPECT_GE(server.Queries().size(), 2u);
}

// A new update of the same record ends the watch of the earlier one; many
// records at once reach one server at most 20 times a second.
TEST_F(NsConfirmerTest, ALaterUpdateReplacesTheWatchAndQueriesAreSpread) {
  // Every watch is handed in before the first round is due, however slow
  // the build: the replaced watch never asks.
  timing_.first = std::chrono::milliseconds(500);
  timing_.queryTimeout = std::chrono::milliseconds(1000);  // no round lost to a slow answer
  DnsServer server;
  server.Set("home.example.org", kDnsA, {"192.0.2.1"});
  vorla::ConfirmRequest first = Request({&server});
  vorla::ConfirmRequest second = Request({&server});
  second.value = "192.0.2.1";
  second.oldValue = "198.51.100.7";
  std::vector<vorla::ConfirmRequest> many = {first, second};
  for (int i = 0; i < 30; ++i) {
    server.Set("r" + std::to_string(i) + ".example.org", kDnsA, {"198.51.100.7"});
    many.push_back(Request({&server}, "r" + std::to_string(i)));
  }
  std::vector<vorla::ConfirmOutcome> outcomes = Run(many);
  ASSERT_EQ(31u, outcomes.size());  // the first watch of home ended without one
  for (const auto& o : outcomes) EXPECT_TRUE(o.live) << o.request.record << " " << o.failure;
  std::vector<DnsServer::Query> queries = server.Queries();
  ASSERT_EQ(31u, queries.size());
  // The server sees when a query arrives, not when it was sent: on a loaded
  // or emulated machine one arrives up to some 25 ms late, and the next on
  // time. Sent together, they would arrive together.
  const auto jitter = std::chrono::milliseconds(25);
  EXPECT_GE(queries.back().at - queries.front().at, 30 * std::chrono::milliseconds(50) - jitter);
  for (size_t i = 0; i < queries.size(); ++i) {
    size_t inOneSecond = 0;
    for (size_t j = i; j < queries.size(); ++j) {
      inOneSecond += queries[j].at - queries[i].at < std::chrono::seconds(1) - jitter;
    }
    EXPECT_LE(inOneSecond, 20u) << i;
    if (i > 0) {
      EXPECT_GE(queries[i].at - queries[i - 1].at, std::chrono::milliseconds(50) - jitter) << i;
    }
  }
}

// The real program, with two name servers in confirm_ns.
class ConfirmNsProgramTest : public ::testing::Test {
 protected:
  ConfirmNsProgramTest()
      : echo_([](const HttpRequest&) { return HttpReply::Text("198.51.100.7\n"); }),
        mock_("12,abc", /*tls=*/false) {
    mock_.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
    for (DnsServer* s : {&ns1_, &ns2_}) s->Set("home.example.org", kDnsA, {"192.0.2.1"});
    ::mkdir(recorded_.c_str(), 0700);
  }
  std::string WriteConfig(
      const std::string& servers,
      const std::string& sections = "[domain<home>]\ndomain = example.org\nprefix = home\n") {
    return dir_.Write("vorla.ini", "[common]\nid = 12\ntoken = abc\nip_url = " + echo_.Url("/") +
                                       "\napi_url = " + mock_.BaseUrl() +
                                       "\nconfirm_ns = " + servers +
                                       "\non_change = " VORLA_EVENT_RECORDER + "\n" + sections);
  }
  std::map<std::string, std::string> Recorded(int n) {
    std::string path = recorded_ + "/event" + std::to_string(n);
    for (int i = 0; i < 2000 && ::access(path.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream file(path);
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(file, line);) {
      out[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    return out;
  }
  size_t DnsQueries() { return ns1_.Queries().size() + ns2_.Queries().size(); }
  // The last status line sent before the program fell quiet for 500 ms.
  static std::string LastStatus(testing_support::NotifySocket& manager) {
    std::string status;
    while (std::optional<std::string> s = manager.Receive(std::chrono::milliseconds(500))) {
      status = *s;
    }
    return status;
  }

  testing_support::TempDir dir_;
  std::string recorded_ = dir_.path() + "/recorded";
  HttpServer echo_;
  MockDnspod mock_;
  DnsServer ns1_, ns2_;
};

// The update becomes visible on one server after 1.5 s and on the other
// after 2.5 s: the live line, the live event and the status come after the
// later one, within the schedule's step; the second server truncates its
// UDP answers and confirms over TCP. A pass that changes nothing asks no
// name server.
TEST_F(ConfirmNsProgramTest, LiveAfterTheLaterSwitch) {
  ns2_.SetTruncateUdp(true);
  mock_.SetOverride([&](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Path() == "/Record.Ddns") {
      ns1_.Set("home.example.org", kDnsA, {"198.51.100.7"}, std::chrono::milliseconds(1500));
      ns2_.Set("home.example.org", kDnsA, {"198.51.100.7"}, std::chrono::milliseconds(2500));
    }
    return std::nullopt;
  });
  testing_support::NotifySocket manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  ChildProcess child({VORLA_BINARY, "-c", WriteConfig(ns1_.Endpoint() + "  " + ns2_.Endpoint())},
                     {"RECORDER_DIR=" + recorded_, "NOTIFY_SOCKET=" + manager.name()});
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("台权威DNS服务器生效") != std::string::npos;
  })) << child.err();
  std::vector<std::string> lines = StampedMessages(child.err());
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("公网IP：198.51.100.7，域名记录：home.example.org，刷新成功", lines[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m,
                               std::regex("域名记录：home\\.example\\.org，已在2台权威DNS服务器生效"
                                          "（更新后(\\d+)秒）")))
      << lines[1];
  int seconds = std::stoi(m[1]);
  EXPECT_GE(seconds, 2);  // 2.5 s, rounded
  EXPECT_LE(seconds, 5);  // plus one step of 2 s, plus 1
  std::map<std::string, std::string> live = Recorded(1);
  EXPECT_EQ("live", live["VORLA_EVENT"]);
  EXPECT_EQ("home.example.org", live["VORLA_RECORDS"]);
  EXPECT_EQ(std::to_string(seconds), live["VORLA_SECONDS"]);
  bool overTcp = false;
  for (const auto& q : ns2_.Queries()) overTcp = overTcp || q.tcp;
  EXPECT_TRUE(overTcp);
  std::string status = LastStatus(manager);
  EXPECT_TRUE(std::regex_match(status, std::regex("STATUS=198\\.51\\.100\\.7 on 1 of 1 records "
                                                  "\\(checked [0-9:]+\\), live on 2/2 name "
                                                  "servers " +
                                                  std::to_string(seconds) + " s after the update")))
      << status;

  // A reload's pass reads the record, finds it holding the address: no query.
  size_t queries = DnsQueries();
  child.Kill(SIGHUP);
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("公网IP：198.51.100.7，域名记录：home.example.org，刷新成功\n") !=
           err.rfind("公网IP：198.51.100.7，域名记录：home.example.org，刷新成功\n");
  })) << child.err();
  EXPECT_EQ(queries, DnsQueries());
}

// A server that never shows the update, and one that shows it without
// authority: after the limit (ten minutes of the program's clock, run 120
// times as fast) a warning names both and what they answer, and the failed
// event says so.
TEST_F(ConfirmNsProgramTest, NotLiveAfterTheLimit) {
  DnsServer ns3;
  ns3.Set("home.example.org", kDnsA, {"198.51.100.7"});
  ns3.SetAuthoritative(false);
  mock_.SetOverride([&](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Path() == "/Record.Ddns") ns1_.Set("home.example.org", kDnsA, {"198.51.100.7"});
    return std::nullopt;
  });
  ChildProcess child({VORLA_BINARY, "-c",
                      WriteConfig(ns1_.Endpoint() + " " + ns2_.Endpoint() + " " + ns3.Endpoint())},
                     {"RECORDER_DIR=" + recorded_, "VORLA_TEST_TIME_SCALE=120"});
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("权威DNS服务器未生效") != std::string::npos;
  })) << child.err();
  std::string answers =
      ns2_.Endpoint() + "=192.0.2.1，" + ns3.Endpoint() + "=198.51.100.7 (not authoritative)";
  std::string expected =
      "域名记录：home.example.org，更新10分钟后仍有2台权威DNS服务器未生效：" + answers;
  std::vector<std::string> lines = StampedMessages(child.err());
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), expected)) << child.err();
  std::map<std::string, std::string> failed = Recorded(1);
  EXPECT_EQ("failed", failed["VORLA_EVENT"]);
  EXPECT_EQ("not live after 10 minutes: " + answers, failed["VORLA_ERROR"]);
  EXPECT_EQ(1u, ns1_.Queries().size());  // confirmed at the first round
  EXPECT_GE(ns2_.Queries().size(), 15u);
}

// A zone written in Chinese: DNSPod is sent the name as written, the name
// servers are asked for its A-labels, as they hold it; the log and the
// status name it as written. A name IDNA cannot write is refused at start.
TEST_F(ConfirmNsProgramTest, AZoneInChineseIsAskedForAsALabels) {
  mock_.AddRecord("例子.中国", {"21", "home", "A", "192.0.2.1"});
  const std::string aLabels = "home.xn--fsqu00a.xn--fiqs8s";
  ns1_.Set(aLabels, kDnsA, {"192.0.2.1"});
  mock_.SetOverride([&](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Path() == "/Record.Ddns") ns1_.Set(aLabels, kDnsA, {"198.51.100.7"});
    return std::nullopt;
  });
  testing_support::NotifySocket manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  ChildProcess child(
      {VORLA_BINARY, "-c",
       WriteConfig(ns1_.Endpoint(), "[domain<cn>]\ndomain = 例子.中国\nprefix = home\n")},
      {"RECORDER_DIR=" + recorded_, "NOTIFY_SOCKET=" + manager.name()});
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("台权威DNS服务器生效") != std::string::npos;
  })) << child.err();
  std::vector<std::string> lines = StampedMessages(child.err());
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("公网IP：198.51.100.7，域名记录：home.例子.中国，刷新成功", lines[0]);
  EXPECT_TRUE(lines[1].starts_with("域名记录：home.例子.中国，已在1台权威DNS服务器生效"))
      << lines[1];
  for (const DnsServer::Query& q : ns1_.Queries()) EXPECT_EQ(aLabels, q.name);
  std::string status = LastStatus(manager);
  EXPECT_NE(std::string::npos, status.find(", live on 1/1 name servers")) << status;

  // A label that begins with a combining mark.
  ChildProcess refused(
      {VORLA_BINARY, "-c",
       WriteConfig(ns1_.Endpoint(), "[domain<cn>]\ndomain = 例子.中国\nprefix = \xCC\x81home\n")});
  ASSERT_TRUE(refused.Wait());
  EXPECT_EQ(1, refused.exitStatus());
  EXPECT_TRUE(std::regex_match(refused.err(),
                               std::regex("vorla: domain<cn> prefix: not a name IDNA can write "
                                          "\\([^\n]*\\)\n")))
      << refused.err();
  EXPECT_EQ(std::string::npos, refused.err().find("home"));
}

// A name with records on several lines is answered by the asker's
// network: no watch starts for it, and the status line says why.
TEST_F(ConfirmNsProgramTest, ANameOnSeveralLinesIsNotWatched) {
  mock_.AddRecord("example.org", {"12", "home", "A", "192.0.2.2", "电信", "1", "600", "10=0"});
  testing_support::NotifySocket manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  ChildProcess child(
      {VORLA_BINARY, "-c",
       WriteConfig(ns1_.Endpoint(),
                   "[domain<home>]\ndomain = example.org\nprefix = home\nline = 电信\n")},
      {"RECORDER_DIR=" + recorded_, "NOTIFY_SOCKET=" + manager.name()});
  std::string status = LastStatus(manager);
  EXPECT_NE(std::string::npos,
            status.find(", home.example.org（电信） not confirmed: the name has records on "
                        "several lines"))
      << status;
  EXPECT_EQ(0u, DnsQueries());
  EXPECT_EQ((std::vector<std::string>{
                "公网IP：198.51.100.7，域名记录：home.example.org（电信），刷新成功"}),
            StampedMessages(child.err()));
}

// The name's only record on a line other than 默认 is seen by that
// network only: not watched either. A host name that IDNA's hyphen rule
// would refuse ("my--host") is asked for as written.
TEST_F(ConfirmNsProgramTest, OnlyWhatEveryoneSeesIsWatched) {
  mock_.AddRecord("example.org", {"13", "tel", "A", "192.0.2.3", "电信", "1", "600", "10=0"});
  mock_.AddRecord("example.org", {"14", "my--host", "A", "192.0.2.4"});
  mock_.SetOverride([&](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Path() == "/Record.Ddns") ns1_.Set("my--host.example.org", kDnsA, {"198.51.100.7"});
    return std::nullopt;
  });
  testing_support::NotifySocket manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  ChildProcess child({VORLA_BINARY, "-c",
                      WriteConfig(ns1_.Endpoint(),
                                  "[domain<tel>]\ndomain = example.org\nprefix = tel\n"
                                  "[domain<host>]\ndomain = example.org\nprefix = my--host\n")},
                     {"RECORDER_DIR=" + recorded_, "NOTIFY_SOCKET=" + manager.name()});
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("台权威DNS服务器生效") != std::string::npos;
  })) << child.err();
  std::string status = LastStatus(manager);
  EXPECT_NE(std::string::npos,
            status.find("tel.example.org not confirmed: the name's only record is on line 电信"))
      << status;
  EXPECT_NE(std::string::npos,
            child.err().find("域名记录：my--host.example.org，已在1台权威DNS服务器生效"))
      << child.err();
  for (const DnsServer::Query& q : ns1_.Queries()) EXPECT_EQ("my--host.example.org", q.name);
  EXPECT_FALSE(ns1_.Queries().empty());
}

// Two records set in one pass, one confirmed and one never: the status
// line names the one that is not live, whichever watch ended last.
TEST_F(ConfirmNsProgramTest, TheStatusLineNamesTheRecordThatIsNotLive) {
  mock_.AddRecord("example.org", {"12", "www", "A", "192.0.2.1"});
  ns1_.Set("www.example.org", kDnsA, {"192.0.2.1"});
  mock_.SetOverride([&](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Path() == "/Record.Ddns") ns1_.Set("www.example.org", kDnsA, {"198.51.100.7"});
    return std::nullopt;
  });
  testing_support::NotifySocket manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  ChildProcess child({VORLA_BINARY, "-c",
                      WriteConfig(ns1_.Endpoint(),
                                  "[domain<home>]\ndomain = example.org\nprefix = home\n"
                                  "[domain<www>]\ndomain = example.org\nprefix = www\n")},
                     {"RECORDER_DIR=" + recorded_, "NOTIFY_SOCKET=" + manager.name(),
                      "VORLA_TEST_TIME_SCALE=120"});
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("权威DNS服务器未生效") != std::string::npos;
  })) << child.err();
  // Passes come four times a second at this speed, each with its line.
  std::string status;
  while (std::optional<std::string> s = manager.Receive(std::chrono::milliseconds(2000))) {
    status = *s;
    if (status.find("not live") != std::string::npos) break;
  }
  EXPECT_NE(std::string::npos,
            status.find(", home.example.org not live on 1 of 1 name servers 10 minutes after the "
                        "update"))
      << status;
  EXPECT_EQ(std::string::npos, status.find("www.example.org")) << status;
}

// confirm_ns = yes: the zone's NS records and their addresses come from the
// system's resolver (here a test server at 127.0.0.1:53 named in a private
// /etc/resolv.conf), and both servers are asked, without recursion.
TEST(ConfirmNsDiscovery, FindsTheZonesNameServers) {
  if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
  DnsServer resolver("127.0.0.1", 53);
  DnsServer ns1("127.0.0.2", 53), ns2("127.0.0.3", 53);
  ASSERT_TRUE(resolver.listening() && ns1.listening() && ns2.listening());
  resolver.Set("example.org", kDnsNs, {"ns1.example.net", "ns2.example.net"});
  resolver.Set("ns1.example.net", kDnsA, {"127.0.0.2"});
  resolver.Set("ns2.example.net", kDnsA, {"127.0.0.3"});
  resolver.Set("ns2.example.net", kDnsAaaa, {"2001:db8::53"});  // unreachable here
  testing_support::MockDnspod mock("12,abc", /*tls=*/false);
  mock.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
  mock.SetOverride([&](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Path() == "/Record.Ddns") {
      ns1.Set("home.example.org", kDnsA, {"198.51.100.7"});
      ns2.Set("home.example.org", kDnsA, {"198.51.100.7"});
    }
    return std::nullopt;
  });
  HttpServer echo([](const HttpRequest&) { return HttpReply::Text("198.51.100.7\n"); });
  testing_support::TempDir dir;
  std::string path = dir.Write(
      "vorla.ini", "[common]\nid = 12\ntoken = abc\nip_url = " + echo.Url("/") +
                       "\napi_url = " + mock.BaseUrl() +
                       "\nconfirm_ns = yes\n[domain<home>]\ndomain = example.org\nprefix = home\n");
  ChildProcess child({VORLA_BINARY, "-c", path});
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("域名记录：home.example.org，已在2台权威DNS服务器生效") != std::string::npos;
  })) << child.err();
  std::vector<std::string> asked;
  for (const auto& q : resolver.Queries()) {
    asked.push_back(q.name + "/" + std::to_string(q.type) + (q.recursionDesired ? " rd" : ""));
  }
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(
      (std::vector<std::string>{"example.org/2 rd", "ns1.example.net/1 rd", "ns1.example.net/28 rd",
                                "ns2.example.net/1 rd", "ns2.example.net/28 rd"}),
      asked);
  for (DnsServer* s : {&ns1, &ns2}) {
    std::vector<DnsServer::Query> queries = s->Queries();
    ASSERT_EQ(1u, queries.size());
    EXPECT_EQ("home.example.org", queries[0].name);
    EXPECT_FALSE(queries[0].recursionDesired);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists, so that the whole process moves: a network of
  // its own (port 53 on loopback is free) and mounts of its own (a private
  // /etc/resolv.conf).
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    namespaceProblem = std::string("cannot create network and mount namespaces (needs root): ") +
                       std::strerror(errno);
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             std::system("ip link set lo up >/dev/null 2>&1") != 0) {
    namespaceProblem = "cannot set up the namespaces (is iproute2 installed?)";
  } else {
    char resolv[] = "/tmp/vorla-resolv-XXXXXX";
    int fd = ::mkstemp(resolv);
    const char text[] = "nameserver 127.0.0.1\n";
    if (fd < 0 || ::write(fd, text, sizeof text - 1) != sizeof text - 1 ||
        ::mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      namespaceProblem = "cannot put a resolv.conf of its own in place";
    }
    if (fd >= 0) ::close(fd);
    ::unlink(resolv);
  }
  return RUN_ALL_TESTS();
}
