// Confirming an update where it counts: at the zone's authoritative name
// servers (`confirm_ns`). After a record is set to a value, each server
// address is asked directly, without recursion, for the record's name and
// type; it confirms when its answer is authoritative (AA) and holds the
// value and no longer the value the record had before. Asked 1 s after the
// update, then every 2 s for the first 30 s, then every 30 s, for at most 10
// minutes; the outcome is reported once: live on every server, or not.
//
// The servers are those the configuration lists, or the zone's NS records
// found through the system's resolver, with their IPv4 addresses and, where
// this host can reach them, their IPv6 addresses. Queries go over UDP with a
// 2-second limit, over TCP when the answer is truncated (c-ares does both).
// No server gets more than one query every 50 ms from vorla (at most 20 a
// second).
//
// All of it runs on a thread of its own, started by the first watch: it
// never delays a pass or a signal. Between watches the thread sleeps, with
// no channel and no memory of the watches left (they are given back to the
// system), so it costs nothing while nothing is watched.
#ifndef VORLA_NS_CONFIRM_H_
#define VORLA_NS_CONFIRM_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorla/change_event.h"
#include "vorla/clock.h"
#include "vorla/config.h"

namespace vorla {

// The schedule; the defaults are the program's.
struct ConfirmTiming {
  std::chrono::milliseconds first{1000};     // the first round after the update
  std::chrono::milliseconds fastStep{2000};  // between rounds until `fastUntil`
  std::chrono::milliseconds fastUntil{30000};
  std::chrono::milliseconds slowStep{30000};  // between rounds after it
  std::chrono::milliseconds limit{600000};    // the last round, and the outcome
  std::chrono::milliseconds queryTimeout{2000};
  std::chrono::milliseconds spacing{50};  // between two queries to one server
};

// One record set to a new value.
struct ConfirmRequest {
  std::string record;     // as the log shows it: "PREFIX.ZONE"
  std::string queryName;  // the name asked for (the zone itself for "@")
  std::string zone;
  std::string type;                 // "A" or "AAAA"
  std::string address;              // the family's address (the event's)
  std::string value;                // what the record now holds
  std::string oldValue;             // what it held before; empty when it was created
  std::vector<NameServer> servers;  // empty: the zone's NS records
  Clock::TimePoint updatedAt;       // on the confirmer's clock
  uint64_t batch = 0;               // the pass that asked (ConfirmSummary::Begin's)
  // What identifies the record beyond its name as shown (a line "a/b" and
  // a line "a" with the remark "b" show alike).
  RecordKey key = RecordKey();
};

// Whether `a` and `b` are of one record: its name as shown, its type and
// its key.
inline bool SameRecord(const ConfirmRequest& a, const ConfirmRequest& b) {
  return a.record == b.record && a.type == b.type && a.key == b.key;
}

// What one watch came to.
struct ConfirmOutcome {
  ConfirmRequest request;
  bool live = false;
  size_t servers = 0;  // server addresses asked
  size_t pending = 0;  // of them, those that did not confirm
  long seconds = 0;    // live: from the update to the last confirmation
  // Not live: "SERVER=ANSWER" for each server that did not confirm, joined
  // by "，" (ANSWER as DescribeDnsAnswer, or "timeout"), or why no server
  // could be asked.
  std::string failure;
};

// The log line of `outcome`: "域名记录：NAME，已在N台权威DNS服务器生效（更新后S秒）"
// (info), "域名记录：NAME，更新10分钟后仍有M台权威DNS服务器未生效：SERVER=ANSWER，..."
// or "域名记录：NAME，无法确认生效：WHY" (both warning).
std::string ConfirmLine(const ConfirmOutcome& outcome);
// Its part of the status line: "live on N/N name servers S s after the
// update", "not live on M of N name servers 10 minutes after the update" or
// "not confirmed: WHY".
std::string ConfirmStatus(const ConfirmOutcome& outcome);
// Its change event, stamped `time`: "live" (with its seconds) or "failed".
ChangeEvent ConfirmEvent(const ConfirmOutcome& outcome, std::time_t time);

class NsConfirmer {
 public:
  // `report` is called once per watch, on the confirmer's thread. `clock`
  // must outlive the confirmer.
  using Report = std::function<void(const ConfirmOutcome&)>;
  explicit NsConfirmer(Report report, Clock& clock = SystemClock(),
                       ConfirmTiming timing = ConfirmTiming());
  // Abandons every watch without a report.
  ~NsConfirmer();
  NsConfirmer(const NsConfirmer&) = delete;
  NsConfirmer& operator=(const NsConfirmer&) = delete;

  // Starts watching `request`; a watch of the same record and type ends
  // without a report. Safe from any thread; never waits for the network.
  void Watch(ConfirmRequest request);
  // Waits until no watch is left (for tests).
  void WaitIdle();

 private:
  struct Impl;
  // The thread: sleeps until a watch comes, watches until none is left.
  void loop();
  void watchUntilIdle();

  Report report_;
  Clock& clock_;
  const ConfirmTiming timing_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ConfirmRequest> incoming_;  // guarded by mu_
  bool running_ = false;                 // guarded by mu_: the thread is watching
  bool stopping_ = false;                // guarded by mu_
  int wake_ = -1;                        // an eventfd that wakes the thread's poll
  std::thread thread_;                   // started by the first Watch, under mu_
};

}  // namespace vorla

#endif  // VORLA_NS_CONFIRM_H_
