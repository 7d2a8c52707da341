// Runs a program as a child process with its standard output and standard
// error captured, for tests of the real binary.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The program a suite runs: the path in `variable` of the environment when
// it is set (another build of the program, the self-contained one say),
// else `built`, this build's.
inline const char* ProgramUnderTest(const char* built, const char* variable) {
  const char* other = std::getenv(variable);
  return other != nullptr && other[0] != '\0' ? other : built;
}

class ChildProcess {
 public:
  // Starts `argv` with standard input from /dev/null, the test's
  // environment plus `env` ("NAME=value" entries, which win).
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {});
  // Kills the child if it still runs and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to `timeout` for the child to end and its output to be read
  // to the end; true when both happened.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits up to `timeout` until `pred` holds for the standard error seen so
  // far; true when it does.
  bool WaitForErr(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Kill(int sig);
  // Closes the reading end of the child's standard error, so that the
  // child's next write there meets a broken pipe.
  void CloseErr();

  pid_t pid() const { return pid_; }
  // Valid once Wait() returned true: the exit status, or -1 when a signal
  // ended the child, and that signal (0 otherwise).
  int exitStatus() const;
  int termSignal() const;
  std::string out() const;
  std::string err() const;

 private:
  void readLoop();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool exited_ = false;
  int status_ = 0;
  bool errClosed_ = false;
  bool errReleased_ = false;
  bool killed_ = false;
  bool drained_ = false;
  std::thread reader_;
  std::thread waiter_;
};

// The output and status of a child that ran to its end.
struct RunResult {
  std::string out;
  std::string err;
  int exitStatus = -1;
  int termSignal = 0;
  bool ended = false;
};

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testing_support

// The programs under test (see ProgramUnderTest): VORLA_TEST_BINARY and
// VORLA_TEST_HEALTH point the suites at another build.
#ifdef VORLA_BUILT_BINARY
#define VORLA_BINARY ::testing_support::ProgramUnderTest(VORLA_BUILT_BINARY, "VORLA_TEST_BINARY")
#endif
#ifdef VORLA_BUILT_HEALTH
#define VORLA_HEALTH ::testing_support::ProgramUnderTest(VORLA_BUILT_HEALTH, "VORLA_TEST_HEALTH")
#endif

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
