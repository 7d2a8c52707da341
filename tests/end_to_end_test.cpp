// The real binary against loopback echo and DNSPod services.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/gate.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/mock_api3.h"
#include "tests/support/mock_dnspod.h"
#include "tests/support/mock_edgeone.h"
#include "tests/support/notify_socket.h"
#include "tests/support/temp_dir.h"
#include "vorla/http.h"
#include "vorla/startup.h"

namespace {

using testing_support::ChildProcess;
using testing_support::Gate;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::MockDnspod;
using testing_support::StampedMessages;

constexpr char kToken[] = "12,abc";

class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest()
      : echo_([this](const HttpRequest&) {
          if (gate_) gate_->Pass();
          return HttpReply::Text("198.51.100.7\r\n");
        }),
        mock_(kToken, /*tls=*/false) {
    mock_.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
    mock_.AddRecord("example.net", {"21", "www", "A", "192.0.2.1"});
  }

  std::string WriteConfig() {
    return dir_.Write("vorla.ini",
                      "[common]\n"
                      "id = 12\n"
                      "token = \"abc\"\n"
                      "ip_url = " +
                          echo_.Url("/") + "\n" + "api_url = " + mock_.BaseUrl() + "\n" +
                          "[domain<home>]\ndomain = example.org\nprefix = home\n"
                          "[domain<missing>]\ndomain = unknown.org\nprefix = www\n"
                          "[domain<www>]\ndomain = example.net\nprefix = www\n");
  }

  testing_support::TempDir dir_;
  Gate* gate_ = nullptr;
  HttpServer echo_;
  MockDnspod mock_;
};

TEST_F(EndToEndTest, FirstPassPublishesEveryRecordItCan) {
  ChildProcess child({VORLA_BINARY, "-c", WriteConfig()});
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return std::count(err.begin(), err.end(), '\n') >= 3;
  })) << child.err();
  EXPECT_EQ((std::vector<std::string>{"公网IP：198.51.100.7，域名记录：home.example.org，刷新成功",
                                      "公网IP：198.51.100.7，域名记录：www.unknown.org，刷新失败",
                                      "公网IP：198.51.100.7，域名记录：www.example.net，刷新成功"}),
            StampedMessages(child.err()));
  EXPECT_EQ(vorla::BannerText(), child.out());
  EXPECT_FALSE(child.Wait(std::chrono::milliseconds(0)));  // still running

  std::vector<HttpRequest> echoRequests = echo_.Requests();
  ASSERT_EQ(1u, echoRequests.size());
  EXPECT_EQ("GET", echoRequests[0].method);
  EXPECT_EQ("/", echoRequests[0].target);
  EXPECT_EQ("gzip", echoRequests[0].Header("Accept-Encoding"));
  EXPECT_EQ(vorla::DefaultUserAgent(), echoRequests[0].Header("User-Agent"));

  std::vector<HttpRequest> api = mock_.server().Requests();
  std::vector<std::string> seen;
  for (const HttpRequest& r : api) {
    seen.push_back(r.method + " " + r.target + " " + r.body);
    EXPECT_EQ(vorla::DefaultUserAgent(), r.Header("User-Agent"));
    EXPECT_EQ("application/x-www-form-urlencoded", r.Header("Content-Type"));
  }
  EXPECT_EQ((std::vector<std::string>{
                "POST /Record.List domain=example.org&format=json&login_token=12%2Cabc",
                "POST /Record.Ddns domain=example.org&format=json&login_token=12%2Cabc"
                "&record_id=11&record_line=%E9%BB%98%E8%AE%A4&sub_domain=home&value=198.51.100.7",
                "POST /Record.List domain=unknown.org&format=json&login_token=12%2Cabc",
                "POST /Record.List domain=example.net&format=json&login_token=12%2Cabc",
                "POST /Record.Ddns domain=example.net&format=json&login_token=12%2Cabc"
                "&record_id=21&record_line=%E9%BB%98%E8%AE%A4&sub_domain=www&value=198.51.100.7"}),
            seen);
  EXPECT_EQ("198.51.100.7", mock_.Zone("example.org")[0].value);
}

// "A" and "AAAA" records through the real program: the IPv6 echo service
// is asked over IPv6, the "AAAA" record is set with Record.Modify keeping
// its line and TTL, and the lines come in file order.
TEST_F(EndToEndTest, DualStack) {
  HttpServer echo6([](const HttpRequest&) { return HttpReply::Text("2409:8a00::7\n"); },
                   /*tls=*/false, /*ipv6=*/true);
  mock_.AddRecord("example.org", {"12", "home", "AAAA", "2409:8a00::1", "电信", "1", "120"});
  std::string path = dir_.Write(
      "dual.ini", "[common]\nid = 12\ntoken = abc\nip_url = " + echo_.Url("/") +
                      "\nip6_url = " + echo6.Url("/") + "\napi_url = " + mock_.BaseUrl() +
                      "\n[domain<home6>]\ndomain = example.org\nprefix = home\ntype = AAAA\n"
                      "[domain<home>]\ndomain = example.org\nprefix = home\n");
  ChildProcess child({VORLA_BINARY, "-c", path});
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return std::count(err.begin(), err.end(), '\n') >= 2;
  })) << child.err();
  EXPECT_EQ(
      (std::vector<std::string>{"公网IP：2409:8a00::7，域名记录：home.example.org，刷新成功",
                                "公网IP：198.51.100.7，域名记录：home.example.org，刷新成功"}),
      StampedMessages(child.err()));
  std::vector<std::string> seen;
  for (const HttpRequest& r : mock_.server().Requests()) seen.push_back(r.target + " " + r.body);
  EXPECT_EQ(
      (std::vector<std::string>{
          "/Record.List domain=example.org&format=json&login_token=12%2Cabc",
          "/Record.Modify domain=example.org&format=json&login_token=12%2Cabc&record_id=12"
          "&record_line=%E7%94%B5%E4%BF%A1&record_type=AAAA&status=enable&sub_domain=home&ttl=120"
          "&value=2409%3A8a00%3A%3A7",
          "/Record.List domain=example.org&format=json&login_token=12%2Cabc",
          "/Record.Ddns domain=example.org&format=json&login_token=12%2Cabc&record_id=11"
          "&record_line=%E9%BB%98%E8%AE%A4&sub_domain=home&value=198.51.100.7"}),
      seen);
  EXPECT_EQ(1u, echo6.Requests().size());
  EXPECT_EQ(1u, echo_.Requests().size());
}

TEST_F(EndToEndTest, BrokenStandardErrorEndsTheProcessWithSigpipe) {
  Gate gate;
  gate_ = &gate;
  ChildProcess child({VORLA_BINARY, "-c", WriteConfig()});
  ASSERT_TRUE(echo_.WaitForRequests(1));
  child.CloseErr();
  gate.Open();
  ASSERT_TRUE(child.Wait());
  EXPECT_EQ(SIGPIPE, child.termSignal());
  EXPECT_EQ(vorla::BannerText(), child.out());
}

// The real program with API 3.0's key against the loopback API 3.0 mock.
class Api3EndToEndTest : public ::testing::Test {
 protected:
  Api3EndToEndTest()
      : echo_([](const HttpRequest&) { return HttpReply::Text("198.51.100.7\n"); }),
        echo6_([](const HttpRequest&) { return HttpReply::Text("2409:8a00::7\n"); },
               /*tls=*/false, /*ipv6=*/true),
        mock_(kSecretId, kSecretKey, /*tls=*/false) {
    mock_.AddRecord("example.org", {"11", "home", "A", "192.0.2.1", "电信", "1", "120", "10=1"});
    mock_.AddRecord("example.org", {"12", "home", "AAAA", "2409:8a00::1", "默认", "1", "300"});
    mock_.AddRecord("example.org", {"13", "www", "A", "198.51.100.7"});
  }
  std::string WriteConfig(const std::string& key, const std::string& domains) {
    return dir_.Write("api3.ini", "[common]\nsecret_id = " + std::string(kSecretId) +
                                      "\nsecret_key = " + key + "\nip_url = " + echo_.Url("/") +
                                      "\nip6_url = " + echo6_.Url("/") +
                                      "\napi_url = " + mock_.BaseUrl() + "\n" + domains);
  }
  static std::string Domain(const std::string& name, const std::string& prefix,
                            const std::string& type = "A") {
    return "[domain<" + name + ">]\ndomain = example.org\nprefix = " + prefix + "\ntype = " + type +
           "\n";
  }
  std::vector<std::string> Lines(ChildProcess& child, size_t n) {
    EXPECT_TRUE(child.WaitForErr([n](const std::string& err) {
      return static_cast<size_t>(std::count(err.begin(), err.end(), '\n')) >= n;
    })) << child.err();
    return StampedMessages(child.err());
  }
  // The key must appear in no request: not in a body, nor in any header but
  // Authorization, whose signature is derived from it.
  void ExpectTheKeyNowhere(ChildProcess& child) {
    for (const HttpRequest& r : mock_.server().Requests()) {
      EXPECT_EQ(std::string::npos, r.body.find(kSecretKey));
      for (const auto& [name, value] : r.headers) {
        EXPECT_EQ(std::string::npos, value.find(kSecretKey)) << name;
      }
    }
    EXPECT_EQ(std::string::npos, child.err().find(kSecretKey));
    EXPECT_EQ(std::string::npos, child.out().find(kSecretKey));
  }

  static constexpr char kSecretId[] = "AKIDe2eTestId000000000000000000000";
  static constexpr char kSecretKey[] = "e2eK3yS3cr3tK3yS3cr3tK3yS3cr3t00";
  testing_support::TempDir dir_;
  HttpServer echo_;
  HttpServer echo6_;
  testing_support::MockApi3 mock_;
};

// "A" and "AAAA" records with their line, line id and TTL carried over; a
// record already holding the address gets no ModifyDynamicDNS; a missing
// record fails alone.
TEST_F(Api3EndToEndTest, PublishesBothFamilies) {
  ChildProcess child(
      {VORLA_BINARY, "-c",
       WriteConfig(kSecretKey, Domain("home", "home") + Domain("home6", "home", "AAAA") +
                                   Domain("www", "www") + Domain("nope", "nope"))});
  EXPECT_EQ(
      (std::vector<std::string>{"公网IP：198.51.100.7，域名记录：home.example.org，刷新成功",
                                "公网IP：2409:8a00::7，域名记录：home.example.org，刷新成功",
                                "公网IP：198.51.100.7，域名记录：www.example.org，刷新成功",
                                "公网IP：198.51.100.7，域名记录：nope.example.org，刷新失败"}),
      Lines(child, 4));
  EXPECT_EQ(
      (std::vector<std::string>{"DescribeRecordList", "ModifyDynamicDNS", "DescribeRecordList",
                                "ModifyDynamicDNS", "DescribeRecordList", "DescribeRecordList"}),
      mock_.Actions());
  EXPECT_EQ(std::vector<std::string>{}, mock_.Problems());
  std::vector<testing_support::MockRecord> zone = mock_.Zone("example.org");
  EXPECT_EQ("198.51.100.7", zone[0].value);
  EXPECT_EQ("120", zone[0].ttl);
  EXPECT_EQ("2409:8a00::7", zone[1].value);
  std::vector<HttpRequest> requests = mock_.server().Requests();
  EXPECT_EQ(R"({"Domain":"example.org","RecordId":12,"RecordLine":"默认","RecordLineId":"0",)"
            R"("SubDomain":"home","Ttl":300,"Value":"2409:8a00::7"})",
            requests[3].body);
  EXPECT_EQ(vorla::DefaultUserAgent(), requests[0].Header("User-Agent"));
  ExpectTheKeyNowhere(child);
}

// A wrong key: one request, one pause line, and nothing for the other records.
TEST_F(Api3EndToEndTest, AWrongKeyPausesAtTheFirstRefusal) {
  testing_support::NotifySocket manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  ChildProcess child({VORLA_BINARY, "-c",
                      WriteConfig("wr0ngK3y", Domain("home", "home") + Domain("www", "www") +
                                                  Domain("home6", "home", "AAAA"))},
                     {"NOTIFY_SOCKET=" + manager.name()});
  EXPECT_EQ("READY=1", manager.Receive());
  std::optional<std::string> status = manager.Receive();  // the first pass has ended
  ASSERT_TRUE(status);
  // With the request's id, which Tencent's support asks for.
  EXPECT_TRUE(
      std::regex_match(*status, std::regex("STATUS=DNSPod refused the login "
                                           "\\(AuthFailure\\.SignatureFailure, RequestId "
                                           "5b2a9b53-[-0-9a-f]+\\), paused until \\d\\d:\\d\\d")))
      << *status;
  std::vector<std::string> lines = Lines(child, 1);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0u, lines[0].find("DNSPod拒绝请求（AuthFailure.SignatureFailure：请求签名验证失败，"
                              "请检查您的签名计算是否正确。 (RequestId 5b2a9b53-"))
      << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find(")），暂停API请求至 ")) << lines[0];
  EXPECT_EQ(1u, mock_.server().Requests().size());
  EXPECT_EQ(std::vector<std::string>{}, mock_.Problems());
  EXPECT_FALSE(child.Wait(std::chrono::milliseconds(0)));
}

// The machine's clock an hour behind DNSPod's: one refused request, then
// everything goes through signed with DNSPod's time; the clock line once.
TEST_F(Api3EndToEndTest, AClockAnHourOffIsPutRight) {
  mock_.SetClockOffset(std::chrono::hours(1));
  ChildProcess child(
      {VORLA_BINARY, "-c", WriteConfig(kSecretKey, Domain("home", "home") + Domain("www", "www"))});
  std::vector<std::string> lines = Lines(child, 3);
  ASSERT_EQ(3u, lines.size());
  EXPECT_TRUE(lines[0] == "本机时钟与DNSPod相差+3600秒，已按DNSPod的时间签名" ||
              lines[0] == "本机时钟与DNSPod相差+3601秒，已按DNSPod的时间签名")
      << lines[0];
  EXPECT_EQ("公网IP：198.51.100.7，域名记录：home.example.org，刷新成功", lines[1]);
  EXPECT_EQ("公网IP：198.51.100.7，域名记录：www.example.org，刷新成功", lines[2]);
  // The refused DescribeRecordList, again, ModifyDynamicDNS; www's DescribeRecordList.
  EXPECT_EQ(4u, mock_.server().Requests().size());
  EXPECT_EQ("198.51.100.7", mock_.Zone("example.org")[0].value);
  ExpectTheKeyNowhere(child);
}

// A key whose policy covers example.org only, in a file that lists a
// record of example.net first: that record fails alone and backs off (the
// next pass, then 1, 2, 4, 8, 16 minutes), the allowed records are
// published on the first pass and kept, and nothing pauses. Half an hour of
// passes with the program's clock run 150 times as fast.
TEST_F(Api3EndToEndTest, ADomainTheKeyMayNotChangeFailsAloneAndBacksOff) {
  mock_.AddRecord("example.net", {"21", "nas", "A", "192.0.2.1"});
  mock_.SetOverride([](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.body.find(R"("Domain":"example.net")") == std::string::npos) return std::nullopt;
    return HttpReply::Text(testing_support::Api3Failure(
        "UnauthorizedOperation", "请求未授权。请参考 CAM 文档对鉴权的说明。"));
  });
  testing_support::NotifySocket manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  std::string path = WriteConfig(kSecretKey, "[domain<nas>]\ndomain = example.net\nprefix = nas\n" +
                                                 Domain("home", "home") + Domain("www", "www"));
  ChildProcess child({VORLA_BINARY, "-c", path},
                     {"NOTIFY_SOCKET=" + manager.name(), "VORLA_TEST_TIME_SCALE=150"});
  auto refused = [&] {
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const HttpRequest& r : mock_.server().Requests()) {
      if (r.body.find("example.net") != std::string::npos) times.push_back(r.received);
    }
    return times;
  };
  // The status of every pass, read as it comes (the socket holds few).
  std::vector<std::string> statuses;
  for (int i = 0; i < 1000 && refused().size() < 6; ++i) {
    if (std::optional<std::string> m = manager.Receive(std::chrono::milliseconds(20))) {
      statuses.push_back(*m);
    }
  }
  std::vector<std::chrono::steady_clock::time_point> times = refused();
  ASSERT_GE(times.size(), 6u) << child.err();
  const double expected[] = {30, 60, 120, 240, 480};  // seconds of the program's clock
  for (size_t k = 0; k + 1 < 6; ++k) {
    double gap = std::chrono::duration<double>(times[k + 1] - times[k]).count() * 150;
    // The passes start on the tick; the first one's request comes later in
    // its pass than the others' (a cold process, much later under qemu-user:
    // 100 ms, 15 s of this clock), which shortens the first gap.
    EXPECT_GT(gap, expected[k] - (k == 0 ? 25 : 15)) << "gap " << k;
    EXPECT_LT(gap, expected[k] + 25) << "gap " << k;
  }
  // example.org: read and set on the first pass, then left alone.
  size_t allowed = 0;
  for (const HttpRequest& r : mock_.server().Requests()) {
    allowed += r.body.find("example.org") != std::string::npos;
  }
  EXPECT_EQ(3u, allowed);  // home's list and modify, www's list
  EXPECT_EQ("198.51.100.7", mock_.Zone("example.org")[0].value);
  std::vector<std::string> lines = Lines(child, 8);  // the sixth failure's line may lag its request
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ((std::vector<std::string>{"公网IP：198.51.100.7，域名记录：nas.example.net，刷新失败",
                                      "公网IP：198.51.100.7，域名记录：home.example.org，刷新成功",
                                      "公网IP：198.51.100.7，域名记录：www.example.org，刷新成功"}),
            std::vector<std::string>(lines.begin(), lines.begin() + 3));
  for (size_t i = 3; i < lines.size(); ++i) {
    EXPECT_EQ("公网IP：198.51.100.7，域名记录：nas.example.net，刷新失败", lines[i]);
  }
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ("READY=1", statuses[0]);
  for (size_t i = 1; i < statuses.size(); ++i) {
    EXPECT_EQ(0u, statuses[i].find(
                      "STATUS=198.51.100.7: 1 of 3 records failed, retrying (nas.example.net: "
                      "UnauthorizedOperation (this key may not change example.net): "
                      "请求未授权。请参考 CAM 文档对鉴权的说明。 (RequestId "))
        << statuses[i];
  }
  EXPECT_EQ(std::vector<std::string>{}, mock_.Problems());
}

// Change events through the real program: the on_change program (the
// recorder) and the webhook.
class NotificationsTest : public ::testing::Test {
 protected:
  NotificationsTest()
      : echo_([](const HttpRequest&) { return HttpReply::Text("198.51.100.7\n"); }),
        hook_([](const HttpRequest&) { return HttpReply::Text("", 204); }),
        mock_(kToken, /*tls=*/false) {
    mock_.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
    mock_.AddRecord("example.org", {"12", "www", "A", "192.0.2.1"});
    ::mkdir(recorded_.c_str(), 0700);
  }
  std::string WriteConfig(const std::string& domains, const std::string& extra = "") {
    return dir_.Write("vorla.ini", "[common]\nid = 12\ntoken = abc\nip_url = " + echo_.Url("/") +
                                       "\napi_url = " + mock_.BaseUrl() +
                                       "\non_change = " VORLA_EVENT_RECORDER "\nwebhook_url = " +
                                       hook_.Url("/hook/{{event}}") + "\n" + extra + domains);
  }
  static std::string Domain(const std::string& prefix) {
    return "[domain<" + prefix + ">]\ndomain = example.org\nprefix = " + prefix + "\n";
  }
  ChildProcess Start(const std::string& path) {
    return ChildProcess({VORLA_BINARY, "-c", path}, {"RECORDER_DIR=" + recorded_});
  }
  // The recorder's `n`-th record, once it is there.
  std::map<std::string, std::string> Recorded(int n) {
    std::string path = recorded_ + "/event" + std::to_string(n);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream file(path);
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(file, line);) {
      out[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    EXPECT_FALSE(out.empty()) << path;
    return out;
  }

  testing_support::TempDir dir_;
  std::string recorded_ = dir_.path() + "/recorded";
  HttpServer echo_;
  HttpServer hook_;
  MockDnspod mock_;
};

TEST_F(NotificationsTest, TheProgramAndTheWebhookAreToldOfChanges) {
  ChildProcess child = Start(WriteConfig(Domain("home") + Domain("nope") + Domain("www")));
  std::map<std::string, std::string> updated = Recorded(0), failed = Recorded(1);
  EXPECT_EQ("2", updated["argc"]);
  EXPECT_EQ("198.51.100.7", updated["arg1"]);
  EXPECT_EQ("updated", updated["VORLA_EVENT"]);
  EXPECT_EQ("A", updated["VORLA_TYPE"]);
  EXPECT_EQ("198.51.100.7", updated["VORLA_ADDRESS"]);
  EXPECT_EQ("home.example.org www.example.org", updated["VORLA_RECORDS"]);
  EXPECT_EQ("", updated["VORLA_ERROR"]);
  EXPECT_TRUE(
      std::regex_match(updated["VORLA_TIME"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // vorla blocks SIGHUP, SIGTERM, SIGINT and ignores SIGPIPE; the program
  // inherits none of it, nor any descriptor. Signals 32 and 33 are the C
  // library's own, which it lets nobody reset: this test starts vorla with
  // posix_spawn, which leaves them ignored, and so they stay.
  EXPECT_EQ("0000000000000000", updated["SigBlk"]);
  EXPECT_EQ(0u, std::stoull(updated["SigIgn"], nullptr, 16) & ~0x180000000ull) << updated["SigIgn"];
  EXPECT_EQ("0,1,2", updated["fds"]);
  EXPECT_EQ("failed", failed["VORLA_EVENT"]);
  EXPECT_EQ("nope.example.org", failed["VORLA_RECORDS"]);
  EXPECT_EQ("record not found", failed["VORLA_ERROR"]);

  ASSERT_TRUE(hook_.WaitForRequests(2));
  std::vector<HttpRequest> posts = hook_.Requests();
  EXPECT_EQ("/hook/updated", posts[0].target);
  EXPECT_EQ("/hook/failed", posts[1].target);
  nlohmann::json body = nlohmann::json::parse(posts[1].body);
  EXPECT_EQ("failed", body["event"]);
  EXPECT_EQ("A", body["type"]);
  EXPECT_EQ("198.51.100.7", body["address"]);
  EXPECT_EQ(nlohmann::json::array({"nope.example.org"}), body["records"]);
  EXPECT_EQ("record not found", body["error"]);
  EXPECT_EQ(updated["VORLA_TIME"], body["time"].get<std::string>());
}

// A refused token is one event, whose DNSPod message (quotes, a backslash, a
// line break) reaches the template's JSON escaped, the line break dropped.
TEST_F(NotificationsTest, ARefusedTokenIsOneEventEscapedForTheTemplate) {
  mock_.SetOverride([](const HttpRequest&) -> std::optional<HttpReply> {
    return HttpReply::Text(testing_support::DnspodFailure("-1", "Login \"failed\" \\\nagain"));
  });
  ChildProcess child =
      Start(WriteConfig(Domain("home") + Domain("www"),
                        "webhook_body = {\"msgtype\":\"text\",\"text\":{\"content\":\"{{records}} "
                        "→ {{error}}\"}}\n"));
  ASSERT_TRUE(hook_.WaitForRequests(1));
  std::map<std::string, std::string> refused = Recorded(0);
  EXPECT_EQ("failed", refused["VORLA_EVENT"]);
  EXPECT_EQ("-1：Login \"failed\" \\again", refused["VORLA_ERROR"]);
  nlohmann::json body = nlohmann::json::parse(hook_.Requests()[0].body);
  EXPECT_EQ(nlohmann::json({{"msgtype", "text"},
                            {"text",
                             {{"content",
                               "home.example.org, www.example.org → -1：Login \"failed\" "
                               "\\again"}}}}),
            body);
  EXPECT_EQ(1u, mock_.server().Requests().size());
  EXPECT_EQ(1u, hook_.Requests().size());
}

// A program that takes its time holds back neither the next pass nor a
// signal: a reload runs its pass while the program still waits.
TEST_F(NotificationsTest, ASlowProgramDelaysNoPass) {
  std::string fifo = recorded_ + "/block";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  ChildProcess child = Start(WriteConfig(Domain("home")));
  ASSERT_EQ("updated", Recorded(0)["VORLA_EVENT"]);  // and now it blocks on the FIFO
  child.Kill(SIGHUP);
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("配置已重新加载") != std::string::npos &&
           std::count(err.begin(), err.end(), '\n') >= 3;
  })) << child.err();
  EXPECT_EQ(3u, mock_.server().Requests().size());  // the reload's pass read the record again
  // Let the program end: it reads the FIFO until its writer closes it.
  int writer = ::open(fifo.c_str(), O_WRONLY);
  ::close(writer);
  ::unlink(fifo.c_str());
}

}  // namespace

namespace {

// SIGTERM while the program runs: the program's group gets SIGTERM (not
// orphaned with its 60 s limit gone), one line says so and that the event
// still waiting is dropped, the program's end is no failure of its own, and
// vorla ends with status 0.
TEST_F(NotificationsTest, StoppingEndsTheProgramAndSaysWhatItDrops) {
  std::ofstream(recorded_ + "/hang") << "";
  ChildProcess child = Start(WriteConfig(Domain("home") + Domain("nope")));
  std::map<std::string, std::string> updated = Recorded(0);  // runs, and hangs
  ASSERT_EQ("updated", updated["VORLA_EVENT"]);
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("nope.example.org，刷新失败") != std::string::npos;
  }));  // the failed event waits behind it
  child.Kill(SIGTERM);
  ASSERT_TRUE(child.Wait());
  EXPECT_EQ(0, child.exitStatus());
  std::vector<std::string> lines = StampedMessages(child.err());
  EXPECT_NE(lines.end(),
            std::find(lines.begin(), lines.end(),
                      "事件通知中止（on_change），已终止正在运行的程序，已丢弃1个未通知的事件"))
      << child.err();
  EXPECT_EQ(std::string::npos, child.err().find("事件通知程序失败")) << child.err();
  pid_t program = std::stoi(updated["pid"]);
  pid_t grandchild = 0;
  std::ifstream(recorded_ + "/event0.child") >> grandchild;
  // Gone (or about to be: a signal lands when the process next runs).
  for (pid_t pid : {program, grandchild}) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(1, ::poll(&ended, 1, 10000)) << pid << " survived";
    ::close(pidfd);
  }
}

// Started by a parent that ignores SIGCHLD (the setting survives exec), and
// by a service manager: the program's failure is still seen, and the
// program does not see the manager's socket.
TEST_F(NotificationsTest, AnIgnoredSigchldAndTheManagersVariablesDoNotReachTheProgram) {
  std::ofstream(recorded_ + "/status") << "3\n";
  testing_support::NotifySocket manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  std::string path = WriteConfig(Domain("home"));
  ChildProcess child({"/bin/sh", "-c", "trap '' CHLD; exec \"$0\" -c \"$1\"", VORLA_BINARY, path},
                     {"RECORDER_DIR=" + recorded_, "NOTIFY_SOCKET=" + manager.name(),
                      "WATCHDOG_USEC=1000000", "LISTEN_FDS=1"});
  EXPECT_EQ("", Recorded(0)["manager"]);
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("事件通知程序失败：退出状态3（updated A 198.51.100.7）") != std::string::npos;
  })) << child.err();
}

}  // namespace

namespace {

// ip6_suffix: the host's own "AAAA" record and two records of other hosts
// that follow its prefix. All three are published in one pass; a new prefix
// updates all three on the next pass; a change of the host's own identifier
// alone (beyond either prefix) sends nothing for the other two. The
// program's clock runs 60 times as fast (a pass every half second).
TEST_F(EndToEndTest, SuffixRecordsFollowThePrefix) {
  std::mutex mu;
  std::string ip6 = "2409:8a00:1:2::7";  // guarded by mu
  HttpServer echo6(
      [&](const HttpRequest&) {
        std::lock_guard<std::mutex> lock(mu);
        return HttpReply::Text(ip6 + "\n");
      },
      /*tls=*/false, /*ipv6=*/true);
  mock_.AddRecord("example.org", {"31", "home", "AAAA", "2409:8a00::1"});
  mock_.AddRecord("example.org", {"32", "cam", "AAAA", "2409:8a00::2"});
  mock_.AddRecord("example.org", {"33", "printer", "AAAA", "2409:8a00::3"});
  std::string path = dir_.Write(
      "suffix.ini", "[common]\nid = 12\ntoken = abc\nip6_url = " + echo6.Url("/") +
                        "\napi_url = " + mock_.BaseUrl() +
                        "\n[domain<home>]\ndomain = example.org\nprefix = home\ntype = AAAA\n"
                        "[domain<cam>]\ndomain = example.org\nprefix = cam\ntype = AAAA\n"
                        "ip6_suffix = ::211:32ff:fe12:3456\n"
                        "[domain<printer>]\ndomain = example.org\nprefix = printer\ntype = AAAA\n"
                        "ip6_suffix = 0:0:0:5::10/56\n");
  ChildProcess child({VORLA_BINARY, "-c", path}, {"VORLA_TEST_TIME_SCALE=60"});
  auto values = [&] {
    std::map<std::string, std::string> out;
    for (const auto& r : mock_.Zone("example.org")) out[r.name] = r.value;
    return out;
  };
  auto modified = [&] {
    size_t n = 0;
    for (const HttpRequest& r : mock_.server().Requests()) n += r.Path() == "/Record.Modify";
    return n;
  };
  auto waitFor = [&](const std::string& line) {
    return child.WaitForErr(
        [&](const std::string& err) { return err.find(line) != std::string::npos; });
  };
  ASSERT_TRUE(waitFor("公网IP：2409:8a00:1:5::10，域名记录：printer.example.org，刷新成功"))
      << child.err();
  EXPECT_EQ("2409:8a00:1:2::7", values()["home"]);
  EXPECT_EQ("2409:8a00:1:2:211:32ff:fe12:3456", values()["cam"]);
  EXPECT_EQ("2409:8a00:1:5::10", values()["printer"]);
  EXPECT_EQ(3u, modified());

  {
    std::lock_guard<std::mutex> lock(mu);
    ip6 = "2409:8a00:9:2::7";  // a new prefix
  }
  ASSERT_TRUE(waitFor("公网IP：2409:8a00:9:5::10，域名记录：printer.example.org，刷新成功"))
      << child.err();
  EXPECT_EQ("2409:8a00:9:2::7", values()["home"]);
  EXPECT_EQ("2409:8a00:9:2:211:32ff:fe12:3456", values()["cam"]);
  EXPECT_EQ(6u, modified());

  {
    std::lock_guard<std::mutex> lock(mu);
    ip6 = "2409:8a00:9:2::8";  // the host's own identifier only
  }
  ASSERT_TRUE(waitFor("公网IP：2409:8a00:9:2::8，域名记录：home.example.org，刷新成功"))
      << child.err();
  // A pass or two more: still nothing for cam and printer.
  size_t requests = mock_.server().Requests().size();
  ASSERT_TRUE(echo6.WaitForRequests(echo6.Requests().size() + 2));
  EXPECT_EQ(requests, mock_.server().Requests().size());
  EXPECT_EQ(7u, modified());
  EXPECT_EQ("2409:8a00:9:2:211:32ff:fe12:3456", values()["cam"]);
}

}  // namespace

// Zones served by EdgeOne, beside DNSPod's in one file and with one key.
class EdgeOneEndToEndTest : public ::testing::Test {
 protected:
  EdgeOneEndToEndTest()
      : echo_([](const HttpRequest&) { return HttpReply::Text("198.51.100.7\n"); }),
        api3_(kSecretId, kSecretKey, /*tls=*/false),
        edgeone_(kSecretId, kSecretKey, /*tls=*/false) {
    api3_.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
    zone_ = edgeone_.AddZone("example.com");
    partial_ = edgeone_.AddZone("example.net", "partial");
    edgeone_.AddRecord(zone_, {"", "www.example.com", "A", "192.0.2.1", "Default", 600, 5});
    edgeone_.AddRecord(zone_, {"", "www.example.com", "A", "192.0.2.2", "CN.CT", 120});
    edgeone_.AddRecord(zone_, {"", "two.example.com", "A", "192.0.2.3", "CN.CT"});
    edgeone_.AddRecord(zone_, {"", "two.example.com", "A", "192.0.2.4", "CN.CU"});
  }
  std::string WriteConfig(const std::string& domains) {
    return dir_.Write("edgeone.ini", "[common]\nsecret_id = " + std::string(kSecretId) +
                                         "\nsecret_key = " + kSecretKey + "\nip_url = " +
                                         echo_.Url("/") + "\napi_url = " + api3_.BaseUrl() +
                                         "\nedgeone_url = " + edgeone_.BaseUrl() + "\n" + domains);
  }
  static std::string Edge(const std::string& section, const std::string& domain,
                          const std::string& prefix, const std::string& keys = "") {
    return "[domain<" + section + ">]\ndomain = " + domain + "\nprefix = " + prefix +
           "\nservice = edgeone\n" + keys;
  }
  std::vector<std::string> Lines(ChildProcess& child, size_t n) {
    EXPECT_TRUE(child.WaitForErr([n](const std::string& err) {
      return static_cast<size_t>(std::count(err.begin(), err.end(), '\n')) >= n;
    })) << child.err();
    return StampedMessages(child.err());
  }

  static constexpr char kSecretId[] = "AKIDe2eTestId000000000000000000000";
  static constexpr char kSecretKey[] = "e2eK3yS3cr3tK3yS3cr3tK3yS3cr3t00";
  testing_support::TempDir dir_;
  HttpServer echo_;
  testing_support::MockApi3 api3_;
  testing_support::MockEdgeOne edgeone_;
  std::string zone_, partial_;
};

// One pass sets DNSPod's record and EdgeOne's: the record on Default
// without a line, the one on CN.CT with it (TTL and weight kept), a missing
// one created; a name with two locations and no Default fails alone; the
// zone is looked up once.
TEST_F(EdgeOneEndToEndTest, AMixedFileSetsBothServicesRecords) {
  ChildProcess child({VORLA_BINARY, "-c",
                      WriteConfig("[domain<home>]\ndomain = example.org\nprefix = home\n" +
                                  Edge("www", "example.com", "www") +
                                  Edge("ct", "example.com", "www", "line = CN.CT\n") +
                                  Edge("new", "example.com", "new", "create_missing = yes\n") +
                                  Edge("two", "example.com", "two"))});
  EXPECT_EQ((std::vector<std::string>{
                "公网IP：198.51.100.7，域名记录：home.example.org，刷新成功",
                "公网IP：198.51.100.7，域名记录：www.example.com，刷新成功",
                "公网IP：198.51.100.7，域名记录：www.example.com（CN.CT），刷新成功",
                "公网IP：198.51.100.7，域名记录：new.example.com，已创建",
                "公网IP：198.51.100.7，域名记录：two.example.com，刷新失败"}),
            Lines(child, 5));
  EXPECT_EQ((std::vector<std::string>{
                "DescribeZones", "DescribeDnsRecords", "ModifyDnsRecords", "DescribeDnsRecords",
                "ModifyDnsRecords", "DescribeDnsRecords", "CreateDnsRecord", "DescribeDnsRecords"}),
            edgeone_.Actions());
  std::vector<testing_support::TeoMockRecord> held = edgeone_.Records(zone_);
  ASSERT_EQ(5u, held.size());
  EXPECT_EQ("198.51.100.7", held[0].content);
  EXPECT_EQ(600, held[0].ttl);
  EXPECT_EQ(5, held[0].weight);
  EXPECT_EQ("Default", held[0].location);
  EXPECT_EQ("198.51.100.7", held[1].content);
  EXPECT_EQ("CN.CT", held[1].location);
  EXPECT_EQ(120, held[1].ttl);
  EXPECT_EQ("192.0.2.3", held[2].content);
  EXPECT_EQ("new.example.com", held[4].name);
  EXPECT_EQ("Default", held[4].location);
  EXPECT_EQ("198.51.100.7", api3_.Zone("example.org")[0].value);
  EXPECT_EQ(std::vector<std::string>{}, api3_.Problems());
}

// With zone_id no zone is looked up; a zone of CNAME access fails its
// record, saying why, and sends nothing else for it (and is asked again at
// its retry); a rate refusal fails its record without a pause, and it is
// retried with its back-off (the next pass, then a minute on). Minutes of
// passes with the program's clock run 150 times as fast.
TEST_F(EdgeOneEndToEndTest, ZoneIdPartialZonesAndTheRate) {
  edgeone_.SetOverride([](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Header("X-TC-Action") != "ModifyDnsRecords") return std::nullopt;
    return HttpReply::Text(
        R"({"Response":{"Error":{"Code":"LimitExceeded.RateLimitExceeded","Message":"超限。"},)"
        R"("RequestId":"7a1c"}})");
  });
  testing_support::NotifySocket manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  ChildProcess child({VORLA_BINARY, "-c",
                      WriteConfig(Edge("www", "example.com", "www", "zone_id = " + zone_ + "\n") +
                                  Edge("nas", "example.net", "nas") +
                                  "[domain<home>]\ndomain = example.org\nprefix = home\n")},
                     {"NOTIFY_SOCKET=" + manager.name(), "VORLA_TEST_TIME_SCALE=150"});
  EXPECT_EQ("READY=1", manager.Receive());
  std::optional<std::string> first = manager.Receive();
  ASSERT_TRUE(first);
  EXPECT_NE(std::string::npos, first->find("LimitExceeded.RateLimitExceeded")) << *first;
  EXPECT_EQ(
      (std::vector<std::string>{"公网IP：198.51.100.7，域名记录：www.example.com，刷新失败",
                                "公网IP：198.51.100.7，域名记录：nas.example.net，刷新失败",
                                "公网IP：198.51.100.7，域名记录：home.example.org，刷新成功"}),
      Lines(child, 3));
  auto sent = [&](const std::string& action) {
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const HttpRequest& r : edgeone_.server().Requests()) {
      if (r.Header("X-TC-Action") == action) times.push_back(r.received);
    }
    return times;
  };
  std::vector<std::string> statuses{*first};
  for (int i = 0; i < 1000 && sent("ModifyDnsRecords").size() < 3; ++i) {
    if (std::optional<std::string> m = manager.Receive(std::chrono::milliseconds(20))) {
      statuses.push_back(*m);
    }
  }
  // One look at what was sent: a pass may be under way.
  std::vector<HttpRequest> requests = edgeone_.server().Requests();
  auto count = [&](const std::string& action) {
    return std::count_if(requests.begin(), requests.end(),
                         [&](const HttpRequest& r) { return r.Header("X-TC-Action") == action; });
  };
  std::vector<std::chrono::steady_clock::time_point> modify = sent("ModifyDnsRecords");
  ASSERT_GE(modify.size(), 3u) << child.err();
  const double expected[] = {30, 60};  // seconds of the program's clock
  for (size_t k = 0; k < 2; ++k) {
    double gap = std::chrono::duration<double>(modify[k + 1] - modify[k]).count() * 150;
    EXPECT_GT(gap, expected[k] - (k == 0 ? 25 : 15)) << "gap " << k;
    EXPECT_LT(gap, expected[k] + 25) << "gap " << k;
  }
  // The CNAME-access zone is asked again at its retries, never listed.
  EXPECT_GE(count("DescribeZones"), 2);
  EXPECT_GE(count("DescribeDnsRecords"), count("ModifyDnsRecords"));
  EXPECT_LE(count("DescribeDnsRecords"), count("ModifyDnsRecords") + 1);
  for (const std::string& status : statuses) {
    EXPECT_EQ(std::string::npos, status.find("paused")) << status;
  }
  EXPECT_EQ("198.51.100.7", api3_.Zone("example.org")[0].value);
}
