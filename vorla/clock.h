// The monotonic clock the schedule, the pass and the DNSPod clients' rules
// read, and the wall clock that API 3.0's signatures carry; a seam so that
// tests can run simulated days in milliseconds.
#ifndef VORLA_CLOCK_H_
#define VORLA_CLOCK_H_

#include <chrono>
#include <ctime>

namespace vorla {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Safe to call from any thread.
  virtual TimePoint Now() = 0;
  virtual void SleepUntil(TimePoint when) = 0;
  // The wall-clock time in Unix seconds, for what is stamped with it.
  virtual std::time_t WallTime() { return std::time(nullptr); }
};

// The steady clock of the system.
Clock& SystemClock();

}  // namespace vorla

#endif  // VORLA_CLOCK_H_
