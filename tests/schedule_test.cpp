#include "vorla/schedule.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace vorla {
namespace {

using testing_support::FakeClock;

// The clock's time in milliseconds since its start.
long Ms(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
      .count();
}

TEST(RunTicker, FirstTickAtOnceThenOnTheGrid) {
  FakeClock clock;
  std::vector<long> at;  // milliseconds since start, per tick
  RunTicker(
      clock, std::chrono::seconds(30), [&] { at.push_back(Ms(clock)); }, 4);
  EXPECT_EQ((std::vector<long>{0, 30000, 60000, 90000}), at);

  // A wake 95 s late delivers one tick; the ticks missed meanwhile are
  // dropped and the grid stays where it was.
  FakeClock late;
  std::vector<long> lateAt;
  int n = 0;
  RunTicker(
      late, std::chrono::seconds(30),
      [&] {
        lateAt.push_back(Ms(late));
        if (++n == 2) late.lateBy = std::chrono::seconds(95);
      },
      5);
  EXPECT_EQ((std::vector<long>{0, 30000, 155000, 180000, 210000}), lateAt);
}

}  // namespace
}  // namespace vorla
