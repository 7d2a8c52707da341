// The monotonic clock the schedule, the pass and the DNSPod client's rules
// read; a seam so that tests can run simulated days in milliseconds.
#ifndef VORLA_CLOCK_H_
#define VORLA_CLOCK_H_

#include <chrono>

namespace vorla {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Safe to call from any thread.
  virtual TimePoint Now() = 0;
  virtual void SleepUntil(TimePoint when) = 0;
};

// The steady clock of the system.
Clock& SystemClock();

}  // namespace vorla

#endif  // VORLA_CLOCK_H_
