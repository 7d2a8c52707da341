#include "vorla/on_change.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace vorla {
namespace {

const ChangeEvent kEvent{"updated",
                         "A",
                         "198.51.100.7",
                         {"home.example.org", "www.example.org"},
                         "",
                         "2026-12-16T04:36:57Z"};

class OnChangeTest : public ::testing::Test {
 protected:
  OnChangeTest() { ::setenv("RECORDER_DIR", dir_.path().c_str(), 1); }
  ~OnChangeTest() override { ::unsetenv("RECORDER_DIR"); }
  // What the recorder wrote for its `n`-th run, name to value.
  std::map<std::string, std::string> Recorded(int n) {
    std::ifstream file(dir_.path() + "/event" + std::to_string(n));
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(file, line);) {
      out[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    return out;
  }
  testing_support::TempDir dir_;
};

// The program gets the address as its only argument and the event in its
// environment, and none of this process's signal settings or descriptors.
TEST_F(OnChangeTest, StartsCleanWithTheEvent) {
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGHUP);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  struct sigaction ignore {
  }, oldPipe;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ::setenv("VORLA_RECORDS", "from the parent", 1);
  // The service manager's variables are vorla's, not the program's.
  const char* manager[] = {"NOTIFY_SOCKET", "WATCHDOG_PID", "WATCHDOG_USEC",
                           "LISTEN_PID",    "LISTEN_FDS",   "LISTEN_FDNAMES"};
  for (const char* name : manager) ::setenv(name, "1", 1);

  std::string failure = RunOnChange(VORLA_EVENT_RECORDER, kEvent);

  for (const char* name : manager) ::unsetenv(name);
  ::unsetenv("VORLA_RECORDS");
  ::close(leaked);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ("", failure);
  std::map<std::string, std::string> seen = Recorded(0);
  seen.erase("pid");
  EXPECT_EQ((std::map<std::string, std::string>{
                {"argc", "2"},
                {"arg1", "198.51.100.7"},
                {"VORLA_EVENT", "updated"},
                {"VORLA_TYPE", "A"},
                {"VORLA_ADDRESS", "198.51.100.7"},
                {"VORLA_RECORDS", "home.example.org www.example.org"},
                {"VORLA_VALUES", "home.example.org=198.51.100.7 www.example.org=198.51.100.7"},
                {"VORLA_ERROR", ""},
                {"VORLA_TIME", "2026-12-16T04:36:57Z"},
                {"SigBlk", "0000000000000000"},
                {"SigIgn", "0000000000000000"},
                {"fds", "0,1,2"},
                {"manager", ""},
            }),
            seen);
}

TEST_F(OnChangeTest, FailuresSayWhatHappened) {
  dir_.Write("status", "3\n");
  EXPECT_EQ("事件通知程序失败：退出状态3（updated A 198.51.100.7）",
            RunOnChange(VORLA_EVENT_RECORDER, kEvent));
  std::string plain = dir_.Write("plain", "not a program\n");
  ::chmod(plain.c_str(), 0644);
  EXPECT_EQ("事件通知程序失败：无法启动，Permission denied（updated A 198.51.100.7）",
            RunOnChange(plain, kEvent));
  EXPECT_EQ("事件通知程序失败：无法启动，No such file or directory（updated A 198.51.100.7）",
            RunOnChange(dir_.path() + "/missing", kEvent));
  // With SIGCHLD ignored the kernel reaps the program: how it ended cannot
  // be known, which is a failure, not a success.
  struct sigaction ignore {
  }, old;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old);
  std::string unknown = RunOnChange(VORLA_EVENT_RECORDER, kEvent);
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ("事件通知程序失败：无法等待其结束，No child processes（updated A 198.51.100.7）",
            unknown);
}

// A program that outlives its limit is killed with everything it started.
TEST_F(OnChangeTest, AProgramThatHangsIsKilledWithItsGroup) {
  dir_.Write("hang", "");
  EXPECT_EQ("事件通知程序失败：运行超过0.3秒，已终止（updated A 198.51.100.7）",
            RunOnChange(VORLA_EVENT_RECORDER, kEvent, std::chrono::milliseconds(300)));
  std::ifstream childFile(dir_.path() + "/event0.child");
  pid_t child = 0;
  ASSERT_TRUE(childFile >> child);
  // Killed: already gone, or about to end (SIGKILL is delivered when the
  // process next runs), its pidfd then readable.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) {
    EXPECT_EQ(ESRCH, errno);
    return;
  }
  pollfd ended{pidfd, POLLIN, 0};
  EXPECT_EQ(1, ::poll(&ended, 1, 10000)) << "the program's child survived";
  ::close(pidfd);
}

}  // namespace
}  // namespace vorla
