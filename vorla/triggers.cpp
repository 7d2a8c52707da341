// The timer's ticks and the interface hold-down.
#include "vorla/triggers.h"

#include <algorithm>

namespace vorla {

// Decides when passes start by merging timer ticks with changes and outside requests. Every start
// goes through started(), which records the time and clears any waiting change, so a tick also
// serves a change that was held back.
PassTriggers::PassTriggers(Clock::TimePoint start, std::chrono::nanoseconds period)
    : ticker_(start, period) {}

bool PassTriggers::Due(Clock::TimePoint now) {
  if (now >= ticker_.Next()) {
    ticker_.Take(now);
    started(now, false);
    return true;
  }
  if (waiting_ && now >= *lastPass_ + holdDown_) {
    started(now, true);
    return true;
  }
  return false;
}

Clock::TimePoint PassTriggers::NextDue() const {
  if (!waiting_) return ticker_.Next();
  return std::min(ticker_.Next(), *lastPass_ + holdDown_);
}

bool PassTriggers::AddressChanged(Clock::TimePoint now) {
  // Compared with the previous change, so this must run before lastChange_ is overwritten.
  if (lastChange_ && now - *lastChange_ >= kQuietInterface)
    holdDown_ = Clock::TimePoint::duration::zero();
  lastChange_ = now;
  if (waiting_) return false;
  // With a 4-second hold-down and a pass at 10 s, a change at 12 s waits until 14 s, while one at
  // 14 s starts at once.
  if (lastPass_ && now < *lastPass_ + holdDown_) {
    waiting_ = true;
    return false;
  }
  started(now, true);
  return true;
}

bool PassTriggers::UpdateRequested(Clock::TimePoint now, bool* startsNow,
                                   Clock::TimePoint::duration* wait) {
  *startsNow = false;
  if (lastRequest_ && now - *lastRequest_ < kRequestSpacing) {
    if (wait != nullptr) *wait = kRequestSpacing - (now - *lastRequest_);
    return false;
  }
  // Refused requests do not move this time, so repeated asking cannot prolong the wait.
  lastRequest_ = now;
  *startsNow = AddressChanged(now);
  return true;
}

void PassTriggers::PassStarted(Clock::TimePoint now) { started(now, false); }

void PassTriggers::started(Clock::TimePoint now, bool byChange) {
  lastPass_ = now;
  waiting_ = false;
  if (byChange) {
    // Successive change-driven passes give 1, 2, 4, 8, 16, then 30 seconds; ticks leave the value
    // alone.
    holdDown_ = holdDown_ == Clock::TimePoint::duration::zero()
                    ? Clock::TimePoint::duration(kFirstHoldDown)
                    : std::min<Clock::TimePoint::duration>(holdDown_ * 2, kLongestHoldDown);
  }
}

}  // namespace vorla
