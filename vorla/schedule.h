// The schedule and the update pass.
//
// The schedule runs one pass at once and then one on every tick of a
// periodic timer. Passes run one at a time on a worker thread: a tick that
// comes while a pass runs starts one more pass as soon as that one ends,
// and further ticks meanwhile are folded into it. A pass asks the echo service for the public
// address and, when it differs from the last one published, brings every
// configured record up to date, logging one line per record (or one line
// when the address is unchanged; nothing when the lookup fails).
#ifndef VORLA_SCHEDULE_H_
#define VORLA_SCHEDULE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vorla/config.h"
#include "vorla/dnspod.h"
#include "vorla/http.h"
#include "vorla/log.h"

namespace vorla {

// The time between passes.
inline constexpr std::chrono::milliseconds kPassPeriod{VORLA_PASS_PERIOD_MS};

// The address of the last pass in which every record was published; empty
// until then. Safe for concurrent use; each read and write is atomic.
class LastPublicIp {
 public:
  std::string Get() const;
  void Set(const std::string& ip);

 private:
  mutable std::mutex mu_;
  std::string ip_;  // guarded by mu_
};

// What a pass uses besides the client and the configuration. All of it is
// shared by every pass and outlives them.
struct PassServices {
  HttpClient& http;
  LastPublicIp& lastPublicIp;
  Logger& log;
};

// One update pass. Never throws; writes at most one line per record.
void UpdateDnspodDdnsRecord(DNSPod& dnspod, const Config& config, PassServices& services);

// Runs passes one at a time on a thread of its own. Trigger() asks for a
// pass: one starts at once when none runs; a trigger while a pass runs
// starts exactly one more pass as soon as it ends, however many triggers
// came meanwhile. Trigger() never waits for a pass and is safe from any
// thread. When no thread can be had, each trigger runs the pass itself.
class PassWorker {
 public:
  explicit PassWorker(std::function<void()> pass);
  // Lets the running pass (and a pending one) finish, then stops.
  ~PassWorker();
  PassWorker(const PassWorker&) = delete;
  PassWorker& operator=(const PassWorker&) = delete;

  void Trigger();
  // Waits until no pass runs and none is pending.
  void WaitIdle();

 private:
  void loop();

  std::function<void()> pass_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;   // guarded by mu_
  bool running_ = false;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

// The timer's clock; a seam for tests.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual void SleepUntil(TimePoint when) = 0;
};

// The steady clock of the system.
Clock& SystemClock();

// Calls `onTick` at once, then on every tick of a timer of `period` created
// just after: ticks stay on the grid counted from the timer's creation, and
// ticks that fell due while the caller was late are dropped, but one. Runs
// forever, or for `maxTicks` calls of `onTick` when that is not 0.
void RunTicker(Clock& clock, std::chrono::nanoseconds period, const std::function<void()>& onTick,
               uint64_t maxTicks = 0);

// Runs the program's passes for `config` for the rest of the process.
[[noreturn]] int RunDaemon(const Config& config);

}  // namespace vorla

#endif  // VORLA_SCHEDULE_H_
