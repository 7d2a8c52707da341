#include "vorla/notifications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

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

}  // namespace
}  // namespace vorla
