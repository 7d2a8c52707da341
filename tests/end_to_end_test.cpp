// The real binary against loopback echo and DNSPod services.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "tests/support/child_process.h"
#include "tests/support/gate.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/mock_dnspod.h"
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

}  // namespace
