// The delivery thread of change events.
#include "vorla/event_queue.h"

namespace vorla {

// Push() appends to waiting_ and the thread in loop() takes items from the front, running each
// delivery with mu_ released. The flags and the deque change only under mu_, and cv_ announces new
// items, finished deliveries, abandonment and destruction alike; its waiters wait for different
// things, hence notify_all.
EventQueue::EventQueue(std::string sink, Logger& log, Clock& clock)
    : sink_(std::move(sink)), log_(log), clock_(clock) {}

EventQueue::~EventQueue() {
  // Abandoning first wakes a delivery that sleeps in wait(), so the join below does not sit out
  // its retry delay.
  Abandon();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EventQueue::Push(const ChangeEvent& event, Delivery delivery) {
  std::string overflow;
  bool noThread = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (abandoned_) return;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (...) {
        noThread = true;
      }
    }
    if (!noThread) {
      // The running delivery has already left waiting_ and is not counted: with 16 waiting, the
      // next event pushes out the front one.
      if (waiting_.size() >= kMaxWaitingEvents) {
        overflow = std::move(waiting_.front().description);
        waiting_.pop_front();
      }
      waiting_.push_back(Item{Describe(event), std::move(delivery)});
    }
  }
  cv_.notify_all();
  // Logged after mu_ is released, so a slow log write does not hold up loop().
  if (noThread) dropped(Describe(event));
  if (!overflow.empty()) dropped(overflow);
}

void EventQueue::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return waiting_.empty() && !running_; });
}

bool EventQueue::WaitIdleUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return waiting_.empty() && !running_; });
}

EventQueue::Abandoned EventQueue::Abandon() {
  Abandoned abandoned;
  {
    std::lock_guard<std::mutex> lock(mu_);
    abandoned_ = true;
    abandoned.waiting = waiting_.size();
    abandoned.running = running_;
    waiting_.clear();
  }
  cv_.notify_all();
  return abandoned;
}

void EventQueue::dropped(const std::string& description) {
  log_.Print("事件通知积压（" + sink_ + "），已丢弃最早的事件：" + description + "\n",
             Priority::kWarning);
}

bool EventQueue::wait(std::chrono::milliseconds delay) {
  auto deadline = clock_.SteadyDeadline(clock_.Now() + delay);
  std::unique_lock<std::mutex> lock(mu_);
  // wait_until returns the predicate's value, so true here means the whole delay passed without
  // Abandon().
  return !cv_.wait_until(lock, deadline, [&] { return abandoned_; });
}

void EventQueue::loop() {
  const Wait wait = [this](std::chrono::milliseconds delay) { return this->wait(delay); };
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Once abandoned, the thread waits (idle) for the destructor: a
    // process that ends with _exit leaves no finished thread unjoined.
    cv_.wait(lock, [&] { return (!waiting_.empty() && !abandoned_) || stopping_; });
    if (stopping_) return;
    Item item = std::move(waiting_.front());
    waiting_.pop_front();
    running_ = true;
    // The delivery may call wait(), which locks mu_ on this same thread and would deadlock if it
    // were still held.
    lock.unlock();
    try {
      item.delivery(wait);
    } catch (...) {
      // A delivery that cannot even be attempted (out of memory) costs
      // that event only.
    }
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace vorla
