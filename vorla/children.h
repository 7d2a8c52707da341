// The child processes of vorla: the programs it starts (on_change), which
// it waits for itself, and the others, which it only reaps. A process of
// its own is never another's: a program is registered under the same lock
// as its fork, so a reaping of "every other child" never takes its status.
//
// In a container vorla may be process 1, and then every orphan of the
// container (a program's own children that outlive it) is re-parented to
// it: ReapOthers() keeps them from piling up as zombies.
//
// Safe for concurrent use.
#ifndef VORLA_CHILDREN_H_
#define VORLA_CHILDREN_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace vorla {

class Children {
 public:
  // The process's one registry.
  static Children& Process();

  // fork(2), the child registered in the parent before anyone can reap it.
  // Returns what fork returns; in the child (0) only async-signal-safe calls
  // may follow, up to exec or _exit.
  pid_t Fork();

  // Whether the registered child `pid` has ended, without waiting: its
  // wait status, or nullopt while it runs. A child that cannot be waited
  // for (the wait fails: `*error` is its errno) is given up and reported
  // ended with `*error` set. Either way an ended child is no longer
  // registered.
  std::optional<int> Ended(pid_t pid, int* error);

  // Reaps every child that has ended and is not registered; a registered
  // one's status is kept for Ended.
  void ReapOthers();

  // Sends `sig` to the process group of every registered child (each
  // program runs in a group of its own).
  void SignalAll(int sig);
  // Waits until no child is registered, at most until `deadline`; true when
  // none is.
  bool WaitNone(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<pid_t> registered_;     // guarded by mu_
  std::map<pid_t, int> statuses_;  // guarded by mu_; ended registered children
};

}  // namespace vorla

#endif  // VORLA_CHILDREN_H_
