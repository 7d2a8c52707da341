// What vorla tells of itself through `status_listen`: the outcome of the
// passes as data (the last pass, the pause, each source's address, each
// record's state and its last changes), the health rule over it, and the
// JSON document. Kept in memory only; knows no HTTP.
//
// Health: healthy when a pass completed (whatever its outcome) within the
// last kHealthPeriods periods, no DNSPod pause is in force, no record has
// been failing (or missing) for longer than kHealthLimit, and every source
// some record uses has had an address within the last kHealthLimit
// (counted from start-up until it first has; a push section's source
// waiting for its first push is no reason). Before the first pass
// completes: "starting".
//
// Safe for concurrent use: the worker reports passes, the confirmer its
// outcomes, the status server reads.
#ifndef VORLA_STATUS_DOCUMENT_H_
#define VORLA_STATUS_DOCUMENT_H_

#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vorla/clock.h"
#include "vorla/config.h"
#include "vorla/ns_confirm.h"
#include "vorla/pass.h"

namespace vorla {

inline constexpr int kHealthPeriods = 3;
inline constexpr std::chrono::minutes kHealthLimit{10};
inline constexpr size_t kHistoryLength = 10;  // changes kept per record

// A push section's last push: when (wall time), the address, from where.
struct PushSeen {
  std::time_t time = 0;
  std::string address, client;
};

struct Health {
  bool healthy = false;
  std::string reason;  // "ok", "starting", or why not, one line of English
};

class StatusBoard {
 public:
  // `period`: the passes' period. The clock's Now() times health, its
  // WallTime() stamps the document.
  StatusBoard(Clock& clock, std::chrono::nanoseconds period);

  // `config` runs from now on (start-up, or a reload): its records and
  // sources are listed at once (records "waiting", sources without an
  // address), and a source it adds counts its missing address from now.
  void Configured(const Config& config);
  // A pass of `config` ended with `report`, leaving `state`.
  void PassEnded(const Config& config, const PassReport& report, const PassState& state);
  // confirm_ns's outcome for a record a pass updated.
  void Confirmed(const ConfirmOutcome& outcome);

  Health Check();
  // Whether passes complete: one ended (whatever its outcome) within the
  // last kHealthPeriods periods, or start-up was within them. What a
  // supervisor that restarts vorla asks: a pause of DNSPod's, which a
  // restart would forget, is no reason.
  Health Live();
  // The status document, JSON (README documents its fields), with each
  // push section's last push, by section.
  std::string Document(const std::map<std::string, PushSeen>& pushes = {});

 private:
  struct Change {
    std::time_t time = 0;
    std::string oldValue;  // empty: created
    std::string newValue;
  };
  // What is kept of one record between passes and reloads, by its key.
  struct Kept {
    std::string value;  // last seen or set
    std::optional<Clock::TimePoint> failingSince;
    std::string confirm;  // confirm_ns's outcome of the last update
    std::deque<Change> history;
  };
  struct Record {
    RecordKey key;
    std::string section, name, type, line, remark;
    std::string service;  // "dnspod" or "edgeone"
    bool push = false;    // its address comes from pushes
    std::string state;    // "holds", "failing", "missing" or "waiting"
    std::optional<std::time_t> lastRead;
    int failures = 0;
    std::string reason;
  };
  struct Source {
    bool ipv6 = false;
    std::string source, address, from, problem;
    std::time_t since = 0, checked = 0;  // 0: never
    Clock::TimePoint lastAddress{};      // or when it was configured, before the first
  };

  Health checkLocked(Clock::TimePoint now) const;
  // One record of the document: what is known of it, and its last push
  // (`pushes`, by section) when it takes them.
  static nlohmann::ordered_json recordItem(const Record& record, const Kept& kept,
                                           const std::map<std::string, PushSeen>& pushes);
  // The record `entry` as listed before a pass tells more.
  static Record waiting(const DomainConfig& entry);

  Clock& clock_;
  const std::chrono::nanoseconds period_;
  const std::time_t started_;
  const Clock::TimePoint startedAt_;

  std::mutex mu_;
  std::optional<Clock::TimePoint> lastPassEnd_;  // guarded by mu_
  Clock::TimePoint configuredAt_;                // the last Configured, or start-up
  std::time_t lastPassTime_ = 0;
  std::string lastResult_;
  // What the status line is made of, made when asked for.
  PassReport lastReport_;
  std::optional<Clock::TimePoint> pauseUntil_;
  std::time_t pauseUntilWall_ = 0;
  std::string pauseReason_;
  std::vector<Source> sources_;     // of the last pass
  std::vector<Record> records_;     // of the last pass's configuration
  std::map<RecordKey, Kept> kept_;  // by Record::key
};

}  // namespace vorla

#endif  // VORLA_STATUS_DOCUMENT_H_
