// The daemon's loop through the real binary: readiness and status for the
// service manager, reload on SIGHUP, a prompt stop on SIGTERM.
#include "vorla/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/gate.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/mock_dnspod.h"
#include "tests/support/notify_socket.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using testing_support::ChildProcess;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::MockDnspod;
using testing_support::StampedMessages;

constexpr char kToken[] = "12,abc";

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest()
      : echo_([this](const HttpRequest&) {
          if (stall_) gate_.Pass();
          std::lock_guard<std::mutex> lock(mu_);
          return echoReply_;
        }),
        mock_(kToken, /*tls=*/false) {
    mock_.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
    mock_.AddRecord("example.org", {"12", "www", "A", "192.0.2.1"});
  }

  std::string Config(const std::string& domains, const std::string& extra = "",
                     const std::string& token = "abc") {
    return "[common]\nid = 12\ntoken = " + token + "\nip_url = " + echo_.Url("/") +
           "\napi_url = " + mock_.BaseUrl() + "\n" + extra + domains;
  }
  static std::string Domain(const std::string& prefix) {
    return "[domain<" + prefix + ">]\ndomain = example.org\nprefix = " + prefix + "\n";
  }
  // Waits until the child has logged `n` lines; returns them all.
  std::vector<std::string> Lines(ChildProcess& child, size_t n) {
    EXPECT_TRUE(child.WaitForErr([n](const std::string& err) {
      return static_cast<size_t>(std::count(err.begin(), err.end(), '\n')) >= n;
    })) << child.err();
    return StampedMessages(child.err());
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
};

TEST_F(DaemonTest, TellsTheServiceManagerItIsReadyAndHowThePassesWent) {
  testing_support::NotifySocket manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  std::string path = dir_.Write("vorla.ini", Config(Domain("home") + Domain("missing")));
  ChildProcess child({VORLA_BINARY, "-c", path}, {"NOTIFY_SOCKET=" + manager.name()});
  EXPECT_EQ("READY=1", manager.Receive());
  EXPECT_EQ(
      "STATUS=198.51.100.7: 1 of 2 records failed, retrying (missing.example.org: record not "
      "found)",
      manager.Receive());

  // A reload runs a pass at once: the lookup fails this time.
  std::string fixed = dir_.Write("vorla.ini", Config(Domain("home") + Domain("www")));
  SetEcho(HttpReply::Text("<html>busy</html>", 503));
  child.Kill(SIGHUP);
  std::optional<std::string> status = manager.Receive();
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::regex_match(
      *status, std::regex(R"(STATUS=address lookup failed \(checked \d\d:\d\d:\d\d\))")))
      << *status;

  SetEcho(HttpReply::Text("198.51.100.7\n"));
  child.Kill(SIGHUP);
  status = manager.Receive();
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::regex_match(
      *status,
      std::regex(R"(STATUS=198\.51\.100\.7 on 2 of 2 records \(checked \d\d:\d\d:\d\d\))")))
      << *status;
}

// SIGUSR1 asks for a pass now ("update now"): it runs at once and finds
// the new address; asked again at once, it is refused (at most one in 10
// s), and the program goes on. The spacing itself: PassTriggers' test.
TEST_F(DaemonTest, Sigusr1RunsAPassNow) {
  testing_support::NotifySocket manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  std::string path = dir_.Write("vorla.ini", Config(Domain("home")));
  ChildProcess child({VORLA_BINARY, "-c", path}, {"NOTIFY_SOCKET=" + manager.name()});
  EXPECT_EQ("READY=1", manager.Receive());
  ASSERT_TRUE(manager.Receive());  // the first pass's status
  SetEcho(HttpReply::Text("198.51.100.8\n"));
  child.Kill(SIGUSR1);
  std::optional<std::string> status = manager.Receive(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("STATUS=198.51.100.8 on 1 of 1 records")) << *status;
  EXPECT_EQ("198.51.100.8", mock_.Zone("example.org")[0].value);
  size_t asked = echo_.Requests().size();
  child.Kill(SIGUSR1);
  child.Kill(SIGHUP);  // a reload's pass, to know the refused request was read before it
  ASSERT_TRUE(manager.Receive(std::chrono::seconds(5)));
  EXPECT_EQ(asked + 1, echo_.Requests().size());
  EXPECT_EQ((std::vector<std::string>{
                "公网IP：198.51.100.7，域名记录：home.example.org，刷新成功",
                "公网IP：198.51.100.8，域名记录：home.example.org，刷新成功", "配置已重新加载",
                "公网IP：198.51.100.8，域名记录：home.example.org，刷新成功"}),
            Lines(child, 4));
}

// True when `pid`'s main thread waits in a write to its standard output
// (a full pipe), within `timeout`: the kernel's view of it, so that it
// holds under qemu-user too, where SigBlk shows the emulator's own mask
// rather than the program's. The syscall line names the host's system call,
// which is this test's own only when it is not emulated; the wait channel
// names the pipe either way.
bool WaitsInWriteToStdout(pid_t pid, std::chrono::milliseconds timeout) {
  const std::string proc = "/proc/" + std::to_string(pid);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    std::ifstream syscall(proc + "/syscall"), wchan(proc + "/wchan");
    long number = -1;
    std::string fd, channel;
    if (syscall >> number >> fd && number == SYS_write && fd == "0x1") return true;
    if (std::getline(wchan, channel) && channel.find("pipe_write") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// SIGUSR1 and SIGHUP that come while vorla starts (held here in its
// banner's write, its standard output a full pipe) wait for the daemon: an
// update and a reload once it runs, not the end of the process.
TEST_F(DaemonTest, SignalsAtStartUpWaitForTheDaemon) {
  std::string path = dir_.Write("vorla.ini", Config(Domain("home")));
  std::string errPath = dir_.path() + "/err";
  int out[2];
  ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
  ::fcntl(out[1], F_SETPIPE_SZ, 4096);
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  char fill[4096] = {};
  while (::write(out[1], fill, sizeof fill) > 0) {
  }
  ::fcntl(out[1], F_SETFL, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string binary = VORLA_BINARY, option = "-c";
  char* argv[] = {binary.data(), option.data(), path.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(0, ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ));
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Its banner's write waits, which comes after main's first line.
  if (!WaitsInWriteToStdout(pid, std::chrono::seconds(20))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "vorla never waited in its banner's write";
  }
  ::kill(pid, SIGUSR1);
  ::kill(pid, SIGHUP);
  std::thread drain([&] {
    char buffer[4096];
    while (::read(out[0], buffer, sizeof buffer) > 0) {
    }
  });
  std::string err;
  for (int i = 0; i < 2000 && err.find("配置已重新加载") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream file(errPath);
    err.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(std::string::npos, err.find("配置已重新加载")) << err;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  drain.join();
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A reload fails while a pass is in flight: the status that pass reports
// when it ends still says so, as does every later one until a reload succeeds.
TEST_F(DaemonTest, AFailedReloadStaysOnTheStatusLine) {
  testing_support::NotifySocket manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  stall_ = true;
  std::string path = dir_.Write("vorla.ini", Config(Domain("home")));
  ChildProcess child({VORLA_BINARY, "-c", path}, {"NOTIFY_SOCKET=" + manager.name()});
  EXPECT_EQ("READY=1", manager.Receive());
  ASSERT_TRUE(echo_.WaitForRequests(1));  // the first pass waits on the echo service
  dir_.Write("vorla.ini", Config(Domain("home"), "ip_quorum = 7\n"));
  child.Kill(SIGHUP);
  const std::string failure =
      "reload failed: ip_quorum: must be a whole number from 1 to the number of ip_url "
      "services, running the previous configuration";
  EXPECT_EQ("STATUS=" + failure, manager.Receive());
  gate_.Open();
  std::optional<std::string> status = manager.Receive();
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::regex_match(
      *status,
      std::regex(R"(STATUS=198\.51\.100\.7 on 1 of 1 records \(checked \d\d:\d\d:\d\d\); )" +
                 std::regex_replace(failure, std::regex(R"([().])"), R"(\$&)"))))
      << *status;
  dir_.Write("vorla.ini", Config(Domain("home")));
  child.Kill(SIGHUP);
  status = manager.Receive();
  ASSERT_TRUE(status);
  EXPECT_EQ(std::string::npos, status->find("reload failed")) << *status;
}

TEST_F(DaemonTest, ReloadAppliesAGoodFileAndKeepsRunningOnABadOne) {
  std::string path = dir_.Write("vorla.ini", Config(Domain("home")));
  ChildProcess child({VORLA_BINARY, "-c", path});
  Lines(child, 1);

  // A new record is published at once; the one already published is checked again.
  dir_.Write("vorla.ini", Config(Domain("home") + Domain("www")));
  child.Kill(SIGHUP);
  EXPECT_EQ((std::vector<std::string>{"公网IP：198.51.100.7，域名记录：home.example.org，刷新成功",
                                      "配置已重新加载",
                                      "公网IP：198.51.100.7，域名记录：home.example.org，刷新成功",
                                      "公网IP：198.51.100.7，域名记录：www.example.org，刷新成功"}),
            Lines(child, 4));
  EXPECT_EQ("198.51.100.7", mock_.Zone("example.org")[1].value);

  // Files that cannot replace it: one line each, naming the key but never a value.
  dir_.Write("vorla.ini", Config(Domain("home"), "verify_minutes = 3s3cr3t\n"));
  child.Kill(SIGHUP);
  Lines(child, 5);
  dir_.Write("vorla.ini", "[common]\nid = 12\n");
  child.Kill(SIGHUP);
  Lines(child, 6);
  ASSERT_EQ(0, ::unlink(path.c_str()));
  child.Kill(SIGHUP);
  std::vector<std::string> lines = Lines(child, 7);
  EXPECT_EQ((std::vector<std::string>{
                "重新加载配置失败：verify_minutes: must be 0 (off) or a whole number of minutes "
                "from 5 to 525600，继续使用原配置",
                "重新加载配置失败：the configuration is incomplete (id, token or a domain "
                "section)，继续使用原配置",
                "重新加载配置失败：cannot read the configuration file，继续使用原配置"}),
            std::vector<std::string>(lines.begin() + 4, lines.end()));
  EXPECT_EQ(std::string::npos, child.err().find("s3cr3t"));
  EXPECT_FALSE(child.Wait(std::chrono::milliseconds(0)));  // still running
}

// The token is refused while Record.List is slow; the corrected token is
// written and reloaded before the refusal arrives. That late refusal of the
// replaced token must not pause the API: the corrected one is tried at once.
TEST_F(DaemonTest, ARefusalOfReplacedCredentialsStartsNoPause) {
  testing_support::Gate held;
  std::atomic<int> lists{0};
  mock_.SetOverride([&](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.Path() == "/Record.List" && lists++ == 0) held.Pass();
    return std::nullopt;
  });
  std::string path = dir_.Write("vorla.ini", Config(Domain("home"), "", "wrong"));
  ChildProcess child({VORLA_BINARY, "-c", path});
  ASSERT_TRUE(mock_.server().WaitForRequests(1));  // the refused token's Record.List, held
  dir_.Write("vorla.ini", Config(Domain("home")));
  child.Kill(SIGHUP);
  ASSERT_EQ(std::vector<std::string>{"配置已重新加载"}, Lines(child, 1));
  held.Open();
  EXPECT_EQ((std::vector<std::string>{
                "配置已重新加载", "公网IP：198.51.100.7，域名记录：home.example.org，刷新失败",
                "公网IP：198.51.100.7，域名记录：home.example.org，刷新成功"}),
            Lines(child, 3));
  EXPECT_EQ((std::vector<std::string>{"/Record.List", "/Record.List", "/Record.Ddns"}),
            mock_.Paths());
  EXPECT_EQ(std::string::npos, child.err().find("暂停"));
}

// Reloading an unchanged file during a pause (a script that reloads on every
// network event) keeps the pause: nothing more reaches DNSPod.
TEST_F(DaemonTest, ReloadsOfUnchangedCredentialsKeepThePause) {
  testing_support::NotifySocket manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  std::string path = dir_.Write("vorla.ini", Config(Domain("home") + Domain("www"), "", "wrong"));
  ChildProcess child({VORLA_BINARY, "-c", path}, {"NOTIFY_SOCKET=" + manager.name()});
  EXPECT_EQ("READY=1", manager.Receive());
  const std::regex paused(R"(STATUS=DNSPod refused the login \(-1\), paused until \d\d:\d\d)");
  std::optional<std::string> status = manager.Receive();
  ASSERT_TRUE(status && std::regex_match(*status, paused)) << status.value_or("none");
  for (int i = 0; i < 5; ++i) {
    child.Kill(SIGHUP);
    status = manager.Receive();  // the pass the reload ran
    ASSERT_TRUE(status && std::regex_match(*status, paused)) << status.value_or("none");
  }
  EXPECT_EQ(std::vector<std::string>{"/Record.List"}, mock_.Paths());
  std::vector<std::string> lines = Lines(child, 6);  // the pause line, five reloads
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ(0u, lines[0].find("DNSPod拒绝请求（-1：Login failed"));
}

TEST_F(DaemonTest, StopsAtOnceEvenWhileAnExchangeStalls) {
  for (int sig : {SIGTERM, SIGINT}) {
    stall_ = true;
    std::string path = dir_.Write("vorla.ini", Config(Domain("home")));
    size_t before = echo_.Requests().size();
    ChildProcess child({VORLA_BINARY, "-c", path});
    ASSERT_TRUE(echo_.WaitForRequests(before + 1));  // the pass waits on the echo service
    auto start = std::chrono::steady_clock::now();
    child.Kill(sig);
    ASSERT_TRUE(child.Wait(std::chrono::seconds(5)));  // the exchange's own limit is 10 s
    EXPECT_EQ(0, child.exitStatus()) << sig;
    EXPECT_EQ(0, child.termSignal()) << sig;
    std::cout << "[ stop ] signal " << sig << ": exited after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count()
              << " ms\n";
  }
  gate_.Open();  // lets the echo server's stalled handlers end
}

}  // namespace
