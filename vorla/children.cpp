// Forking, waiting and reaping under one lock.
#include "vorla/children.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vorla {

// Keeps one registry of started programs, so that their statuses are not lost when orphans are
// reaped. Fork registers a child, ReapOthers sets aside the status of a registered one, and Ended
// hands it out and drops the child, which wakes WaitNone. All of them work under mu_.
Children& Children::Process() {
  static Children children;
  return children;
}

pid_t Children::Fork() {
  std::lock_guard<std::mutex> lock(mu_);
  pid_t pid = ::fork();
  if (pid > 0) registered_.insert(pid);
  return pid;
}

std::optional<int> Children::Ended(pid_t pid, int* error) {
  *error = 0;
  std::lock_guard<std::mutex> lock(mu_);
  int status = 0;
  auto kept = statuses_.find(pid);
  // ReapOthers may have reaped the child already; a waitpid for it would then fail with ECHILD.
  if (kept != statuses_.end()) {
    status = kept->second;
    statuses_.erase(kept);
  } else {
    pid_t done;
    do {
      done = ::waitpid(pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) return std::nullopt;
    if (done < 0) *error = errno;
  }
  registered_.erase(pid);
  cv_.notify_all();
  return status;
}

void Children::ReapOthers() {
  std::lock_guard<std::mutex> lock(mu_);
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    // 0 means that children exist but none has ended, a negative result usually that there are
    // none.
    if (pid <= 0) return;
    if (registered_.count(pid)) statuses_[pid] = status;
  }
}

void Children::SignalAll(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  for (pid_t pid : registered_) {
    // The group, and the program itself should it not have made its group yet.
    ::kill(-pid, sig);
    ::kill(pid, sig);
  }
}

bool Children::WaitNone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return registered_.empty(); });
}

}  // namespace vorla
