// A queue that delivers change events one at a time, in order, on a thread
// of its own, so that a slow program or webhook never delays a pass or a
// signal. At most kMaxWaitingEvents wait; past that the oldest waiting one is
// dropped, with one log line. The thread is started by the first event, so
// a queue that is never used costs nothing.
#ifndef VORLA_EVENT_QUEUE_H_
#define VORLA_EVENT_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vorla/change_event.h"
#include "vorla/log.h"

namespace vorla {

inline constexpr size_t kMaxWaitingEvents = 16;

class EventQueue {
 public:
  // Delivers one event; runs on the queue's thread.
  using Delivery = std::function<void()>;

  // `sink` names the queue in the drop line: "on_change" or "webhook".
  EventQueue(std::string sink, Logger& log);
  // Lets the running delivery end and drops the waiting ones.
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues `delivery` of `event`. Safe from any thread; never waits for a
  // delivery. When no thread can be had, the event is dropped with the line.
  void Push(const ChangeEvent& event, Delivery delivery);
  // Waits until nothing runs and nothing waits (for tests).
  void WaitIdle();

 private:
  struct Item {
    std::string description;  // Describe(event)
    Delivery delivery;
  };
  void loop();
  void dropped(const std::string& description);

  const std::string sink_;
  Logger& log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> waiting_;  // guarded by mu_
  bool running_ = false;      // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  std::thread thread_;        // started by the first Push, under mu_
};

}  // namespace vorla

#endif  // VORLA_EVENT_QUEUE_H_
