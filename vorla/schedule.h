// The schedule: the periodic timer's grid and the worker that runs passes.
//
// The schedule runs one pass at once and then one on every tick of a
// periodic timer. Passes run one at a time on a worker thread: a tick that
// comes while a pass runs starts one more pass as soon as that one ends,
// and further ticks meanwhile are folded into it.
#ifndef VORLA_SCHEDULE_H_
#define VORLA_SCHEDULE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "vorla/clock.h"

namespace vorla {

// The time between passes.
inline constexpr std::chrono::milliseconds kPassPeriod{VORLA_PASS_PERIOD_MS};

class PassTriggers;

// Runs passes one at a time on a thread of its own. Trigger() asks for a
// pass: one starts at once when none runs; a trigger while a pass runs
// starts exactly one more pass as soon as it ends, however many triggers
// came meanwhile. Trigger() never waits for a pass and is safe from any
// thread. When no thread can be had, each trigger runs the pass itself.
//
// Given `triggers` (on the system's steady clock), the worker also keeps
// the timer: its thread sleeps until the next pass is due by them (a tick,
// or the end of an interface hold-down) and runs it then, so that nothing
// else wakes for a tick. The worker then owns `triggers`, which must
// outlive it: use them only through the worker. Without a thread of its own
// (none could be had, or `ownThread` is false) the caller keeps the timer:
// it waits at most CallerTimeout() and then calls RunIfDue(). The
// triggers' time is `clock`'s, which must outlive the worker.
class PassWorker {
 public:
  explicit PassWorker(std::function<void()> pass, PassTriggers* triggers = nullptr,
                      bool ownThread = true, Clock& clock = SystemClock());
  // Lets the running pass (and a pending one) finish, then stops.
  ~PassWorker();
  PassWorker(const PassWorker&) = delete;
  PassWorker& operator=(const PassWorker&) = delete;

  void Trigger();
  // An interface's chosen address changed: a pass starts now or when the
  // hold-down ends (see PassTriggers). Needs `triggers`.
  void AddressChanged();
  // A pass was asked for from outside (SIGUSR1, POST /update): as
  // AddressChanged, unless PassTriggers refuses it for coming too soon after
  // the last one; true when admitted; when refused, `*wait` (if given) is
  // how long until one is admitted. Needs `triggers`. Safe from any thread,
  // and never runs the pass on the caller's: without a thread of its own
  // the worker makes WakeFd() readable for the owner's loop.
  bool UpdateRequested(Clock::TimePoint::duration* wait = nullptr);
  // A pass asked for by an authenticated client (a router's push): one
  // starts as soon as none runs, without an interface hold-down and
  // without lengthening it (counted as a pass started); requests meanwhile
  // collapse into that one. Needs `triggers`. Safe from any thread, and
  // never runs the pass on the caller's (as UpdateRequested).
  void Soon();
  // How long the caller may wait before RunIfDue() (milliseconds, for
  // poll): -1 while the worker's thread keeps the timer.
  int CallerTimeout() const;
  // Without a thread of its own: readable when a pass was asked for by
  // UpdateRequested; the caller polls it with CallerTimeout() and then
  // calls RunIfDue(). -1 with a thread.
  int WakeFd() const { return wakeFd_; }
  // Without a thread of its own: runs the pass when one is due or asked for.
  void RunIfDue();
  // Waits until no pass runs and none is pending.
  void WaitIdle();

 private:
  void loop();
  // Runs the pending pass on the caller's thread.
  void runPending();
  // After a trigger: without a thread of its own, runs the pending pass;
  // else wakes the worker's thread (a pass now, or a new wake-up time).
  void wake();

  std::function<void()> pass_;
  Clock& clock_;
  PassTriggers* triggers_;  // guarded by mu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;   // guarded by mu_
  bool running_ = false;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
  int wakeFd_ = -1;  // an eventfd, without a thread of its own
};

// A periodic timer's grid: ticks at start + k * period for k >= 1. A tick
// taken late does not move the later ones, and the ticks that fell due
// meanwhile are dropped but one.
class Ticker {
 public:
  Ticker(Clock::TimePoint start, std::chrono::nanoseconds period)
      : next_(start + period), period_(period) {}
  // The next tick's time.
  Clock::TimePoint Next() const { return next_; }
  // Takes the due tick at `now` (>= Next()) and moves to the first grid
  // point after `now`.
  void Take(Clock::TimePoint now);

 private:
  Clock::TimePoint next_;
  std::chrono::nanoseconds period_;
};

// Calls `onTick` at once, then on every tick of a timer of `period` created
// just after: ticks stay on the grid counted from the timer's creation, and
// ticks that fell due while the caller was late are dropped, but one. Runs
// forever, or for `maxTicks` calls of `onTick` when that is not 0.
void RunTicker(Clock& clock, std::chrono::nanoseconds period, const std::function<void()>& onTick,
               uint64_t maxTicks = 0);

}  // namespace vorla

#endif  // VORLA_SCHEDULE_H_
