// A queue that delivers change events one at a time, in order, on a thread
// of its own, so that a slow program or webhook never delays a pass or a
// signal. At most kMaxWaitingEvents wait; past that the oldest waiting one is
// dropped, with one log line. The thread is started by the first event, so
// a queue that is never used costs nothing.
#ifndef VORLA_EVENT_QUEUE_H_
#define VORLA_EVENT_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vorla/change_event.h"
#include "vorla/clock.h"
#include "vorla/log.h"

namespace vorla {

inline constexpr size_t kMaxWaitingEvents = 16;

class EventQueue {
 public:
  // Given to a delivery: waits `delay` (on the queue's clock) before the
  // delivery tries again; false, at once, when the queue is abandoned
  // meanwhile (the delivery then gives up).
  using Wait = std::function<bool(std::chrono::milliseconds delay)>;
  // Delivers one event; runs on the queue's thread.
  using Delivery = std::function<void(const Wait& wait)>;

  // `sink` names the queue in its lines: "on_change" or "webhook". `clock`
  // must outlive the queue.
  EventQueue(std::string sink, Logger& log, Clock& clock = SystemClock());
  // Lets the running delivery end and drops the waiting ones.
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues `delivery` of `event`. Safe from any thread; never waits for a
  // delivery. When no thread can be had, the event is dropped with the line.
  void Push(const ChangeEvent& event, Delivery delivery);
  // Waits until nothing runs and nothing waits (for tests).
  void WaitIdle();
  // The same, at most until `deadline`; true when idle.
  bool WaitIdleUntil(std::chrono::steady_clock::time_point deadline);

  // What Abandon() gave up.
  struct Abandoned {
    size_t waiting = 0;    // events dropped before their delivery began
    bool running = false;  // a delivery was under way
  };
  // The process is ending: no delivery starts from now on, the waiting
  // events are dropped and a delivery waiting to try again gives up. A
  // delivery under way is not waited for. The thread stays (idle) until
  // the queue is destroyed.
  Abandoned Abandon();

 private:
  struct Item {
    std::string description;  // Describe(event)
    Delivery delivery;
  };
  void loop();
  void dropped(const std::string& description);
  bool wait(std::chrono::milliseconds delay);

  const std::string sink_;
  Logger& log_;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> waiting_;  // guarded by mu_
  bool running_ = false;      // guarded by mu_
  bool abandoned_ = false;    // guarded by mu_: Abandon() was called
  bool stopping_ = false;     // guarded by mu_: the destructor runs
  std::thread thread_;        // started by the first Push, under mu_
};

}  // namespace vorla

#endif  // VORLA_EVENT_QUEUE_H_
