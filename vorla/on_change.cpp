// The on_change program: fork and exec, a pidfd to wait with a limit.
#include "vorla/on_change.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "vorla/children.h"

extern char** environ;

namespace vorla {
namespace {

// Variables that tell vorla about its service manager, not the program:
// a program that spoke sd_notify would otherwise report for vorla.
constexpr const char* kManagerVariables[] = {"NOTIFY_SOCKET", "WATCHDOG_PID", "WATCHDOG_USEC",
                                             "LISTEN_PID",    "LISTEN_FDS",   "LISTEN_FDNAMES"};

// The environment: this process's without the service manager's
// variables, with the event's variables winning.
std::vector<std::string> environment(const ChangeEvent& event) {
  std::vector<std::string> added = EventEnvironment(event);
  std::set<std::string> names(std::begin(kManagerVariables), std::end(kManagerVariables));
  for (const std::string& entry : added) names.insert(entry.substr(0, entry.find('=')));
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    if (!names.count(entry.substr(0, entry.find('=')))) out.push_back(std::move(entry));
  }
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

// Waits for the program `pid` to end, until `deadline` when there is one.
// Returns its wait status, or nullopt when the deadline came first; a wait
// that failed sets `*error`.
std::optional<int> waitFor(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline,
                           int* error) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<int> status;
  for (;;) {
    status = Children::Process().Ended(pid, error);
    if (status) break;
    auto slice = std::chrono::milliseconds(1000);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      slice = std::min(slice, left);
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(slice.count()));
    } else {
      // A kernel without pidfd_open: look again shortly.
      std::this_thread::sleep_for(std::min(slice, std::chrono::milliseconds(50)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return status;
}

// What the child needs to reset its signals, made before the fork.
struct SignalReset {
  struct sigaction byDefault {};
  sigset_t none;
};

// The child between fork and exec: async-signal-safe calls only. Every
// signal back to its default (those the C library keeps for itself are
// refused and skipped; exec resets their handlers anyway), an empty mask, a
// process group of its own, /dev/null as standard input, nothing open
// beyond 0, 1, 2 and the report pipe (closed by exec). On failure it writes
// errno to `report`.
[[noreturn]] void startChild(const char* program, char* const argv[], char* const envp[],
                             int report, const SignalReset& reset) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &reset.byDefault, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &reset.none, nullptr);
  ::setpgid(0, 0);
  int null = ::open("/dev/null", O_RDONLY);
  if (null > 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  if (report > 3) ::dup2(report, 3);  // keep it below the descriptors closed next
  int keep = report > 3 ? 3 : report;
  ::fcntl(keep, F_SETFD, FD_CLOEXEC);
  // close_range(2) by its number: musl has no wrapper for it.
  if (::syscall(SYS_close_range, keep + 1, ~0U, 0) != 0) {
    for (int fd = keep + 1; fd < 65536; ++fd) ::close(fd);
  }
  for (int fd = 3; fd < keep; ++fd) ::close(fd);
  ::execve(program, argv, envp);
  int err = errno;
  ssize_t ignored = ::write(keep, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::string RunOnChange(const std::string& program, const ChangeEvent& event,
                        std::chrono::milliseconds limit) {
  const std::string failed = "事件通知程序失败：";
  const std::string what = "（" + Describe(event) + "）";
  // Everything the child needs is made before fork: after it, in a process
  // of many threads, only async-signal-safe calls are allowed.
  std::vector<std::string> env = environment(event);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string arg0 = program, arg1 = event.address;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  int report[2];  // the child's exec error, if any; closed by a successful exec
  if (::pipe2(report, O_CLOEXEC) != 0) return failed + "无法启动，" + std::strerror(errno) + what;
  if (report[1] < 3) {
    // Standard descriptors were closed: keep the pipe clear of them.
    int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    ::close(report[1]);
    report[1] = moved;
    if (moved < 0) {
      ::close(report[0]);
      return failed + "无法启动，" + std::strerror(errno) + what;
    }
  }

  SignalReset reset;
  reset.byDefault.sa_handler = SIG_DFL;
  sigemptyset(&reset.byDefault.sa_mask);
  sigemptyset(&reset.none);
  pid_t pid = Children::Process().Fork();
  if (pid == 0) startChild(program.c_str(), argv, envp.data(), report[1], reset);
  ::close(report[1]);
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    return failed + "无法启动，" + std::strerror(err) + what;
  }
  int execError = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  int waitError = 0;
  if (got == static_cast<ssize_t>(sizeof execError)) {
    waitFor(pid, std::nullopt, &waitError);
    return failed + "无法启动，" + std::strerror(execError) + what;
  }

  std::optional<int> ended = waitFor(pid, std::chrono::steady_clock::now() + limit, &waitError);
  if (!ended) {
    ::kill(-pid, SIGKILL);  // the program and whatever it started
    waitFor(pid, std::nullopt, &waitError);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, limit.count() % 1000 == 0 ? "%.0f" : "%.1f",
                  static_cast<double>(limit.count()) / 1000);
    return failed + "运行超过" + seconds + "秒，已终止" + what;
  }
  // Never a success unless its status says so (an ignored SIGCHLD, say,
  // leaves nothing to wait for).
  if (waitError != 0) return failed + "无法等待其结束，" + std::strerror(waitError) + what;
  int status = *ended;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
  if (WIFSIGNALED(status)) {
    return failed + "被信号" + std::to_string(WTERMSIG(status)) + "终止" + what;
  }
  return failed + "退出状态" + std::to_string(WEXITSTATUS(status)) + what;
}

}  // namespace vorla
