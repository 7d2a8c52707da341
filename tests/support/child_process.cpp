/*
 * Spawns a program with its output going into two pipes and follows it with two threads. The
 * reader thread owns the pipes' read ends and appends to out_ and err_; the waiter thread reaps
 * the child and stores its status. Both publish under mu_ and signal cv_, on which the waiting
 * methods sleep. The child has fully ended once exited_ and drained_ are both set, in whichever
 * order they come.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace testing_support {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child, apart from the copies dup2 makes on 1 and 2.
  // If the child inherited the read end of its own standard error, CloseErr could not give it a
  // broken pipe.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  // Keyed by the name before "=", so PATH=/b in env replaces PATH=/a from the environment instead
  // of standing beside it.
  for (const std::string& entry : env) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> envStrings;
  for (auto& [name, entry] : vars) envStrings.push_back(entry);
  // These arrays point into envStrings and argCopy, which must not change until posix_spawn
  // returns. posix_spawn finds their ends by the null pointers.
  std::vector<char*> envp, args;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (std::string& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, whatever the test runner set.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The two signal sets count only with these flags. Ignored signals and the blocked mask would
  // otherwise pass through exec to the child.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends are closed by now; while one stayed open, the reader would never see
  // the end of that pipe.
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (rc != 0) {
    ::close(outFd_);
    ::close(errFd_);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  // The threads start last, as they use pid_ and the descriptors set above.
  reader_ = std::thread([this] { readLoop(); });
  waiter_ = std::thread([this] {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    exited_ = true;
    status_ = status;
    cv_.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  Kill(SIGKILL);
  waiter_.join();
  reader_.join();
}

void ChildProcess::readLoop() {
  int fds[2] = {outFd_, errFd_};
  std::string* sinks[2] = {&out_, &err_};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The close happens here and not in CloseErr, so no descriptor is closed while this thread
      // polls or reads it.
      if (errClosed_ && fds[1] >= 0) {
        ::close(fds[1]);
        fds[1] = -1;
        errReleased_ = true;
        cv_.notify_all();
      }
      // A process the child started may still hold the pipes open, so after SIGKILL the loop does
      // not wait for their end. Output not yet read is then dropped.
      if (killed_ && exited_) break;
    }
    pollfd polls[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // poll skips a negative descriptor, so a closed pipe needs no special case. The 20 ms limit
    // lets the loop notice errClosed_ and killed_ while the child is quiet.
    if (::poll(polls, 2, 20) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || polls[i].revents == 0) continue;
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      std::lock_guard<std::mutex> lock(mu_);
      if (got <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(got));
      }
      cv_.notify_all();
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard<std::mutex> lock(mu_);
  drained_ = true;
  cv_.notify_all();
}

bool ChildProcess::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return exited_ && drained_; });
}

bool ChildProcess::WaitForErr(const std::function<bool(const std::string&)>& pred,
                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // pred runs with mu_ held, so it must not call out(), err() or other methods that lock it.
  return cv_.wait_for(lock, timeout, [&] { return pred(err_); });
}

void ChildProcess::Kill(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (exited_) return;
  ::kill(pid_, sig);
  if (sig == SIGKILL) killed_ = true;
}

void ChildProcess::CloseErr() {
  std::unique_lock<std::mutex> lock(mu_);
  errClosed_ = true;
  // drained_ ends the wait when the reader has already finished and will not set errReleased_.
  cv_.wait(lock, [&] { return errReleased_ || drained_; });
}

int ChildProcess::exitStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  // status_ starts at 0, which reads as a normal exit with 0, so the result means nothing before
  // the child has been reaped.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ChildProcess::termSignal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

std::string ChildProcess::out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::milliseconds timeout) {
  ChildProcess child(argv, env);
  RunResult result;
  result.ended = child.Wait(timeout);
  result.out = child.out();
  result.err = child.err();
  // On a timeout the result keeps the output so far and the default statuses; the destructor of
  // child then kills the program.
  if (!result.ended) return result;
  result.exitStatus = child.exitStatus();
  result.termSignal = child.termSignal();
  return result;
}

}  // namespace testing_support
