// The system's steady clock, and the same run faster for tests.
#include "vorla/clock.h"

#include <thread>

namespace vorla {
namespace {

// Supplies the time, either the system's steady clock as it is or, in ScaledClock, the time since
// its making multiplied by a factor.
class SteadyClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint when) override { std::this_thread::sleep_until(when); }
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

ScaledClock::ScaledClock(int scale)
    : origin_(std::chrono::steady_clock::now()), scale_(scale < 1 ? 1 : scale) {}

Clock::TimePoint ScaledClock::Now() {
  return origin_ + (std::chrono::steady_clock::now() - origin_) * scale_;
}

void ScaledClock::SleepUntil(TimePoint when) {
  std::this_thread::sleep_until(SteadyDeadline(when));
}

// The inverse of Now(): at scale 60, a moment 120 s after origin_ is reached 2 s after it in
// steady time.
std::chrono::steady_clock::time_point ScaledClock::SteadyDeadline(TimePoint when) {
  if (when <= origin_) return when;
  return origin_ + (when - origin_) / scale_;
}

}  // namespace vorla
