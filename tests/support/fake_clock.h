// A clock that moves only when told to: by Advance(), or by SleepUntil(),
// which returns at once with the time set to the wake-up (plus `lateBy`,
// once, to play a late wake-up). Safe to read from any thread.
#ifndef TESTS_SUPPORT_FAKE_CLOCK_H_
#define TESTS_SUPPORT_FAKE_CLOCK_H_

#include <atomic>
#include <chrono>

#include "vorla/clock.h"

namespace testing_support {

class FakeClock : public vorla::Clock {
 public:
  TimePoint Now() override { return TimePoint(std::chrono::nanoseconds(now_.load())); }
  void SleepUntil(TimePoint when) override {
    int64_t target = when.time_since_epoch().count();
    if (target > now_.load()) now_ = target;
    now_ += lateBy.count();
    lateBy = {};
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  std::chrono::nanoseconds lateBy{};

 private:
  std::atomic<int64_t> now_{0};
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_FAKE_CLOCK_H_
