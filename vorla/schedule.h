// The schedule and the update pass.
//
// The schedule runs one pass at once and then one on every tick of a
// periodic timer. Passes run one at a time on a worker thread: a tick that
// comes while a pass runs starts one more pass as soon as that one ends,
// and further ticks meanwhile are folded into it. A pass asks the echo
// service for the public address and brings every configured record that
// does not hold it yet up to date, logging one line per record (or one
// line when every record holds it; nothing when the lookup fails).
#ifndef VORLA_SCHEDULE_H_
#define VORLA_SCHEDULE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorla/clock.h"
#include "vorla/config.h"
#include "vorla/dnspod.h"
#include "vorla/http.h"
#include "vorla/log.h"
#include "vorla/sources.h"

namespace vorla {

// The time between passes.
inline constexpr std::chrono::milliseconds kPassPeriod{VORLA_PASS_PERIOD_MS};

// What passes remember of one configured record.
struct RecordState {
  std::string published;       // the address it was last published with; empty: unknown
  std::string failedFor;       // the address its failed attempts tried
  int failures = 0;            // consecutive failed attempts with that address
  Clock::TimePoint retryAt{};  // no attempt before this while the address is failedFor
};

// What passes remember between them; used by one pass at a time.
struct PassState {
  AddressSource ipv4Source;
  AddressSource ipv6Source;
  std::vector<RecordState> records;  // one per DomainList entry, made by the first pass
  // The last pass that read every record; the first pass counts as one.
  std::optional<Clock::TimePoint> lastVerified;
};

// The wait after a record's `failures`-th failed attempt in a row with one
// address: none after the first, then 1, 2, 4, 8, 16 and at most 30 minutes.
std::chrono::minutes RetryDelay(int failures);

// The line logged when DNSPod's refusal starts a pause that ends at `until`
// (local time).
std::string PauseLine(const PauseNotice& notice, std::time_t until);

// What a pass found for one address family, for the status line.
struct FamilyReport {
  bool lookedUp = false;  // false: the address lookup failed
  std::string problem;    // then why, when known: "echo services disagree", ...
  std::string ip;
  size_t records = 0;  // configured, of this family
  size_t holding = 0;  // known to hold `ip` after the pass
  size_t failed = 0;   // whose attempts with `ip` failed and who wait to retry
};

// What a pass found, for the service manager's status line.
struct PassReport {
  std::vector<FamilyReport> families;      // each configured family, IPv4 first
  Clock::TimePoint::duration pauseLeft{};  // of a DNSPod pause; zero when none
  std::string pauseCode;
  std::time_t when = 0;  // wall-clock time of the pass
};

// The status line for `report`, one line of English, e.g.
// "203.0.113.7 on 3 of 3 records (checked 14:05:31)",
// "203.0.113.7: 1 of 3 records failed, retrying",
// "DNSPod refused the login (-1), paused until 14:35",
// "address lookup failed (checked 14:05:31)",
// "no public address on ppp0 (checked 14:05:31)"; with both families the
// two parts joined by "; ".
std::string StatusLine(const PassReport& report);

// What a pass uses besides the client and the configuration. All of it is
// shared by every pass and outlives them.
struct PassServices {
  HttpClient& http;
  PassState& state;
  Logger& log;
  Clock& clock = SystemClock();
};

// One update pass. Learns the address of each family some record needs
// (IPv4 for "A", IPv6 for "AAAA"; both at once), and handles the records in
// order, each with its family's address (none when that lookup failed): a
// record that already holds it is left alone (unless a verification is due,
// see Config::VerifyMinutes), a record whose attempts with this address
// failed waits out RetryDelay, and every other record is set through
// `dnspod`, with one line each. Logs a family's unchanged line when none of
// its records needed anything and all hold its address. During a DNSPod
// pause nothing is sent and nothing is logged for the records left untried;
// the refusal that starts a pause logs PauseLine. Never throws.
PassReport UpdateDnspodDdnsRecord(DNSPod& dnspod, const Config& config, PassServices& services);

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

// A periodic timer's grid: ticks at start + k * period for k >= 1. A tick
// taken late does not move the later ones, and the ticks that fell due
// meanwhile are dropped but one.
class Ticker {
 public:
  Ticker(Clock::TimePoint start, std::chrono::nanoseconds period)
      : next_(start + period), period_(period) {}
  // The next tick's time.
  Clock::TimePoint Next() const { return next_; }
  // Takes the due tick at `now` (>= Next()) and moves to the first grid
  // point after `now`.
  void Take(Clock::TimePoint now);

 private:
  Clock::TimePoint next_;
  std::chrono::nanoseconds period_;
};

// Calls `onTick` at once, then on every tick of a timer of `period` created
// just after: ticks stay on the grid counted from the timer's creation, and
// ticks that fell due while the caller was late are dropped, but one. Runs
// forever, or for `maxTicks` calls of `onTick` when that is not 0.
void RunTicker(Clock& clock, std::chrono::nanoseconds period, const std::function<void()>& onTick,
               uint64_t maxTicks = 0);

}  // namespace vorla

#endif  // VORLA_SCHEDULE_H_
