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
  // The system's steady time at which this clock shows `when`, for waits
  // that the system times (condition variables, poll).
  virtual std::chrono::steady_clock::time_point SteadyDeadline(TimePoint when) { return when; }
};

// The steady clock of the system.
Clock& SystemClock();

// The steady clock run `scale` times as fast from the moment it is made
// (its wall time is the system's): whole-program tests see minutes of the
// schedule, the pauses and the back-offs pass in milliseconds. Not used
// unless a test asks for it (see daemon.h).
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(int scale);
  TimePoint Now() override;
  void SleepUntil(TimePoint when) override;
  std::chrono::steady_clock::time_point SteadyDeadline(TimePoint when) override;

 private:
  const TimePoint origin_;
  const int scale_;
};

}  // namespace vorla

#endif  // VORLA_CLOCK_H_
