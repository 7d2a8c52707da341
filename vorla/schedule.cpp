// The ticker and the pass worker.
#include "vorla/schedule.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "vorla/triggers.h"

namespace vorla {

PassWorker::PassWorker(std::function<void()> pass, PassTriggers* triggers, bool ownThread,
                       Clock& clock)
    : pass_(std::move(pass)), clock_(clock), triggers_(triggers) {
  // A failed thread start is swallowed and leaves thread_ not joinable. The other methods test
  // exactly that to tell the two modes apart, so the mode is settled here for the worker's whole
  // life.
  if (ownThread) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (...) {
    }
  }
  if (!thread_.joinable()) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PassWorker::~PassWorker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // The thread returns only once nothing is pending, so the join below can last for a running pass
  // and one more.
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void PassWorker::Trigger() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
    if (triggers_ != nullptr) triggers_->PassStarted(clock_.Now());
  }
  if (!thread_.joinable()) return runPending();
  // Notifies all because WaitIdle sleeps on the same condition variable; waking just one waiter
  // could pick it and leave the worker asleep.
  cv_.notify_all();
}

void PassWorker::AddressChanged() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (triggers_ == nullptr) return;
    if (triggers_->AddressChanged(clock_.Now())) pending_ = true;
  }
  wake();
}

void PassWorker::wake() {
  if (!thread_.joinable()) return runPending();
  // Either a pass now, or a new time to wake for the hold-down's end.
  cv_.notify_all();
}

bool PassWorker::UpdateRequested(Clock::TimePoint::duration* wait) {
  bool admitted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (triggers_ == nullptr) return false;
    bool startsNow = false;
    // Admission and starting are separate answers: an admitted request that does not start now
    // leaves pending_ alone, and the wake-up below makes the waiting side compute its sleep anew
    // from NextDue().
    admitted = triggers_->UpdateRequested(clock_.Now(), &startsNow, wait);
    if (startsNow) pending_ = true;
  }
  if (thread_.joinable()) {
    cv_.notify_all();
  } else if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  return admitted;
}

void PassWorker::Soon() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (triggers_ == nullptr) return;
    triggers_->PassStarted(clock_.Now());
    pending_ = true;
  }
  if (thread_.joinable()) {
    cv_.notify_all();
  } else if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

int PassWorker::CallerTimeout() const {
  if (thread_.joinable() || triggers_ == nullptr) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  // Rounded up, so that a wait of 0.4 ms becomes 1 and the caller's poll does not spin on 0 until
  // the pass is due. An overdue pass gives a negative wait, which the clamp turns into 0.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(
      clock_.SteadyDeadline(triggers_->NextDue()) - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(wait.count(), 0, INT_MAX));
}

void PassWorker::RunIfDue() {
  if (thread_.joinable() || triggers_ == nullptr) return;
  uint64_t asked;
  // Empties the eventfd before pending_ is looked at. Requests set pending_ first and write
  // afterwards, so one that arrives after this read leaves the descriptor readable and is not
  // lost. The descriptor is non-blocking, so the read returns even when nobody wrote.
  if (wakeFd_ >= 0) [[maybe_unused]]
    ssize_t n = ::read(wakeFd_, &asked, sizeof asked);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (triggers_->Due(clock_.Now())) pending_ = true;
  }
  runPending();
}

void PassWorker::runPending() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pending_) return;
    pending_ = false;
  }
  pass_();
}

void PassWorker::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !pending_ && !running_; });
}

void PassWorker::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopping_ && !pending_) return;
    bool due = pending_;
    if (!due && !stopping_ && triggers_ != nullptr) {
      due = triggers_->Due(clock_.Now());
    }
    if (!due) {
      if (triggers_ != nullptr && !stopping_) {
        cv_.wait_until(lock, clock_.SteadyDeadline(triggers_->NextDue()));
      } else {
        cv_.wait(lock);
      }
      // Every wake-up goes back through the checks, which makes spurious ones harmless and picks
      // up a due time that moved.
      continue;
    }
    // Cleared before the pass starts, not after: a trigger during the pass sets it again, and the
    // loop then runs exactly one more.
    pending_ = false;
    running_ = true;
    lock.unlock();
    // An exception leaving the thread would end the process, and running_ left true would block
    // WaitIdle for good.
    try {
      pass_();
    } catch (...) {
    }
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

// With a period of 10 and a tick due at 10 taken at 35, next_ becomes 20, then gains (15 / 10 + 1)
// * 10 = 20 and lands on 40. A `now` exactly on a grid point moves past it. The period must not be
// zero.
void Ticker::Take(Clock::TimePoint now) {
  next_ += period_;
  if (next_ <= now) {
    // Late by more than a period: the ticks missed meanwhile are dropped.
    next_ += ((now - next_) / period_ + 1) * period_;
  }
}

void RunTicker(Clock& clock, std::chrono::nanoseconds period, const std::function<void()>& onTick,
               uint64_t maxTicks) {
  uint64_t ticks = 0;
  onTick();
  if (maxTicks != 0 && ++ticks >= maxTicks) return;
  Ticker ticker(clock.Now(), period);
  for (;;) {
    clock.SleepUntil(ticker.Next());
    Clock::TimePoint now = clock.Now();
    if (now < ticker.Next()) continue;  // woken early
    onTick();
    if (maxTicks != 0 && ++ticks >= maxTicks) return;
    // Uses the time read before onTick ran, so ticks that fall due during a long call are not
    // dropped here. They collapse into one late call on the next round.
    ticker.Take(now);
  }
}

}  // namespace vorla
