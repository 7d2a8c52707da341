#include "vorla/schedule.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/fake_clock.h"
#include "vorla/triggers.h"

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

// With the triggers, the worker's own thread keeps the timer: passes come
// on the grid without anyone asking.
TEST(PassWorker, KeepsTheTimer) {
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  PassTriggers triggers(std::chrono::steady_clock::now(), std::chrono::milliseconds(10));
  PassWorker worker(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        ++passes;
        cv.notify_all();
      },
      &triggers);
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return passes >= 3; }));
}

// Without a thread of its own the worker runs passes on the caller's
// thread, and the caller keeps the timer through CallerTimeout and RunIfDue.
TEST(PassWorker, WithoutAThreadTheCallerKeepsTheTimer) {
  int passes = 0;
  PassTriggers triggers(std::chrono::steady_clock::now(), std::chrono::milliseconds(10));
  PassWorker worker([&] { ++passes; }, &triggers, /*ownThread=*/false);
  worker.Trigger();
  EXPECT_EQ(1, passes);
  int timeout = worker.CallerTimeout();
  EXPECT_GE(timeout, 0);
  EXPECT_LE(timeout, 10);
  for (int waits = 0; passes < 2 && waits < 1000; ++waits) {
    ::poll(nullptr, 0, worker.CallerTimeout());
    worker.RunIfDue();
  }
  EXPECT_EQ(2, passes);
  worker.AddressChanged();  // the first change after a quiet period: at once
  EXPECT_EQ(3, passes);
}

// A pass asked for from another thread (the status server's) is not run
// there: the caller's loop is woken and runs it.
TEST(PassWorker, WithoutAThreadRequestsFromElsewhereWakeTheCaller) {
  std::atomic<int> passes{0};
  std::thread::id ranOn;
  PassTriggers triggers(std::chrono::steady_clock::now(), std::chrono::hours(1));
  PassWorker worker(
      [&] {
        ranOn = std::this_thread::get_id();
        ++passes;
      },
      &triggers, /*ownThread=*/false);
  ASSERT_GE(worker.WakeFd(), 0);
  std::thread server([&] { EXPECT_TRUE(worker.UpdateRequested()); });
  server.join();
  EXPECT_EQ(0, passes.load());
  pollfd woken{worker.WakeFd(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&woken, 1, worker.CallerTimeout()));
  worker.RunIfDue();
  EXPECT_EQ(1, passes.load());
  EXPECT_EQ(std::this_thread::get_id(), ranOn);
  woken.revents = 0;
  EXPECT_EQ(0, ::poll(&woken, 1, 0));  // read
}

}  // namespace
}  // namespace vorla
