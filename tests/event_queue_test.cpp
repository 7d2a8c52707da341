#include "vorla/event_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/gate.h"
#include "tests/support/log_capture.h"

namespace vorla {
namespace {

ChangeEvent Event(int n) {
  return ChangeEvent{"updated",
                     "A",
                     "198.51.100." + std::to_string(n),
                     {"home.example.org"},
                     "",
                     "2026-12-16T04:36:57Z"};
}

// Deliveries run one at a time, in order, off the caller's thread; with the
// first one stuck, 16 more wait and the oldest of them gives way to a 17th.
TEST(EventQueue, DeliversInOrderAndDropsTheOldestPastSixteen) {
  testing_support::LogCapture log;
  testing_support::Gate started, stuck;
  std::mutex mu;
  std::vector<int> delivered;
  std::thread::id caller = std::this_thread::get_id(), deliverer;
  auto record = [&](int n) {
    std::lock_guard<std::mutex> lock(mu);
    delivered.push_back(n);
    deliverer = std::this_thread::get_id();
  };
  {
    EventQueue queue("on_change", log.logger());
    queue.Push(Event(1), [&](const EventQueue::Wait&) {
      started.Open();
      stuck.Pass();
      record(1);
    });
    started.Pass();  // 1 runs; whatever comes now waits
    for (int n = 2; n <= 18; ++n)
      queue.Push(Event(n), [&, n](const EventQueue::Wait&) { record(n); });
    stuck.Open();
    queue.WaitIdle();
  }
  std::vector<int> expected = {1};
  for (int n = 3; n <= 18; ++n) expected.push_back(n);
  EXPECT_EQ(expected, delivered);
  EXPECT_EQ(std::vector<std::string>{"事件通知积压（on_change），已丢弃最早的事件：updated A "
                                     "198.51.100.2"},
            log.NewMessages());
  EXPECT_NE(caller, deliverer);
}

}  // namespace
}  // namespace vorla
