#include "vorla/notifications.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vorla {
namespace {

ChangeEvent Event(const std::string& address) {
  return ChangeEvent{"updated", "A", address, {"home.example.org"}, "", "2026-12-16T04:36:57Z"};
}

// A program that hangs is killed when its limit runs out, logged, and the
// next event is still delivered.
TEST(Notifications, AHangingProgramCostsOnlyItsEvent) {
  testing_support::TempDir dir;
  ::setenv("RECORDER_DIR", dir.path().c_str(), 1);
  dir.Write("hang", "");
  testing_support::LogCapture log;
  HttpClient http;
  Config config;
  config.OnChange = VORLA_EVENT_RECORDER;
  Notifications notifications(http, log.logger(), std::chrono::milliseconds(300));
  notifications.Dispatch({Event("198.51.100.7"), Event("203.0.113.9")}, NotifySettings(config));
  // Once the first one hangs, the second need not.
  std::string first = dir.path() + "/event0";
  while (::access(first.c_str(), F_OK) != 0) std::this_thread::yield();
  ::unlink((dir.path() + "/hang").c_str());
  notifications.WaitIdle();
  ::unsetenv("RECORDER_DIR");

  EXPECT_EQ(std::vector<std::string>{"事件通知程序失败：运行超过0.3秒，已终止（updated A "
                                     "198.51.100.7）"},
            log.NewMessages());
  std::ifstream second(dir.path() + "/event1");
  std::string argc, arg1;
  ASSERT_TRUE(std::getline(second, argc) && std::getline(second, arg1));
  EXPECT_EQ("arg1=203.0.113.9", arg1);
}

// A webhook that is down for a while (no connection, 503, 429) gets the
// event once it is back, tried again after each wait, and the next event
// only after it; one that refuses (404) or stays down is logged once.
TEST(Notifications, AWebhookIsTriedAgainWhileItMayComeBack) {
  std::mutex mu;
  std::vector<int> answers = {503, 429, 204, 204, 404, 503, 503, 503, 503};  // guarded by mu
  testing_support::HttpServer hook([&](const testing_support::HttpRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    int status = answers.empty() ? 204 : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return testing_support::HttpReply::Text("", status);
  });
  testing_support::LogCapture log;
  HttpClient http;
  Config config;
  config.WebhookUrl = hook.Url("/hook/{{address}}");
  Notifications notifications(http, log.logger(), kProgramLimit, SystemClock(),
                              {std::chrono::milliseconds(10), std::chrono::milliseconds(20),
                               std::chrono::milliseconds(40)});
  notifications.Dispatch(
      {Event("198.51.100.1"), Event("198.51.100.2"), Event("198.51.100.3"), Event("198.51.100.4")},
      NotifySettings(config));
  notifications.WaitIdle();
  std::vector<std::string> targets;
  for (const auto& r : hook.Requests()) targets.push_back(r.target);
  EXPECT_EQ(
      (std::vector<std::string>{"/hook/198.51.100.1", "/hook/198.51.100.1", "/hook/198.51.100.1",
                                "/hook/198.51.100.2", "/hook/198.51.100.3", "/hook/198.51.100.4",
                                "/hook/198.51.100.4", "/hook/198.51.100.4", "/hook/198.51.100.4"}),
      targets);
  EXPECT_EQ((std::vector<std::string>{
                "事件通知失败：127.0.0.1，HTTP status 404（updated A 198.51.100.3）",
                "事件通知失败：127.0.0.1，HTTP status 503，已尝试4次（updated A 198.51.100.4）"}),
            log.NewMessages());
}

// When vorla stops, a running program gets SIGTERM (and the grace, then
// SIGKILL, should it ignore it), the events still waiting are dropped with
// one line per sink, and a webhook waiting to try again is abandoned.
TEST(Notifications, StoppingTermsTheProgramAndSaysWhatItDrops) {
  testing_support::TempDir dir;
  ::setenv("RECORDER_DIR", dir.path().c_str(), 1);
  dir.Write("hang", "");
  testing_support::HttpServer hook([](const testing_support::HttpRequest&) {
    return testing_support::HttpReply::Text("", 503);
  });
  testing_support::LogCapture log;
  HttpClient http;
  Config config;
  config.OnChange = VORLA_EVENT_RECORDER;
  config.WebhookUrl = hook.Url("/");
  Notifications notifications(http, log.logger(), kProgramLimit, SystemClock(),
                              {std::chrono::hours(1)});
  notifications.Dispatch({Event("198.51.100.1"), Event("198.51.100.2"), Event("198.51.100.3")},
                         NotifySettings(config));
  while (::access((dir.path() + "/event0.child").c_str(), F_OK) != 0 || hook.Requests().empty()) {
    std::this_thread::yield();
  }
  auto start = std::chrono::steady_clock::now();
  notifications.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kProgramStopGrace);
  ::unsetenv("RECORDER_DIR");
  std::vector<std::string> lines = log.NewMessages();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ((std::vector<std::string>{
                "事件通知中止（on_change），已终止正在运行的程序，已丢弃2个未通知的事件",
                "事件通知中止（webhook），已丢弃3个未通知的事件",
            }),
            lines);
  std::ifstream recorded(dir.path() + "/event0");
  std::string line;
  pid_t program = 0;
  while (std::getline(recorded, line)) {
    if (line.starts_with("pid=")) program = std::stoi(line.substr(4));
  }
  ASSERT_GT(program, 0);
  EXPECT_NE(0, ::kill(program, 0));  // ended and reaped
}

}  // namespace
}  // namespace vorla
