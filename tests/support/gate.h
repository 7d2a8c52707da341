// A gate that holds the threads calling Pass() until the test opens it, for
// holding a server's reply back at a chosen moment.
#ifndef TESTS_SUPPORT_GATE_H_
#define TESTS_SUPPORT_GATE_H_

#include <condition_variable>
#include <mutex>

namespace testing_support {

class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_GATE_H_
