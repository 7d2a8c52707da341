// The update pass: what passes remember of each record, one pass, and the
// status line it reports.
//
// A pass asks the address sources for the public address each record
// needs and brings every configured record that does not hold
// it yet up to date through a RecordService, logging one line per record
// (or one line when every record holds it; nothing when the lookup fails).
#ifndef VORLA_PASS_H_
#define VORLA_PASS_H_

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorla/address_lookup.h"
#include "vorla/change_event.h"
#include "vorla/clock.h"
#include "vorla/config.h"
#include "vorla/creations.h"
#include "vorla/dnspod_rules.h"
#include "vorla/http.h"
#include "vorla/log.h"
#include "vorla/netlink.h"
#include "vorla/record_service.h"
#include "vorla/sources.h"

namespace vorla {

// What passes remember of one configured record. Its state changes only
// through the operations below, so that the back-off and the pause rules
// are read in one place.
struct RecordState {
  std::string published;       // the address it was last published with; empty: unknown
  std::string failedFor;       // the address its failed attempts tried
  int failures = 0;            // consecutive failed attempts with that address
  Clock::TimePoint retryAt{};  // no attempt before this while the address is failedFor
  // When the record was last read and found or made to hold `published`.
  std::optional<Clock::TimePoint> verifiedAt;
  // Its last attempt failed (a change event told so when it began).
  bool failing = false;
  // Why its last attempt failed, sanitised; for the status line.
  std::string lastError;

  // Whether its verification is due at `now`: `period` (0: never) since it
  // was last read.
  bool VerifyDue(Clock::TimePoint now, std::chrono::minutes period) const;
  // Whether attempts with `value` wait out their back-off at `now`.
  bool BackingOff(const std::string& value, Clock::TimePoint now) const;
  // An attempt to set `value` failed for `reason` (kept whole for the status
  // line): the next one waits RetryDelay. True when it began failing: its
  // last attempt had succeeded, or none was made since start-up or a reload.
  bool Failed(const std::string& value, const std::string& reason, Clock::TimePoint now);
  // DNSPod refused the account while `value` was being set, pausing the API
  // for `pause`: the record is tried again after the pause and its back-off
  // (at least a minute), behind the records after it.
  void Paused(const std::string& value, const std::string& reason, Clock::TimePoint now,
              std::chrono::minutes pause);
  // It holds `value`, read or set at `now`.
  void Published(const std::string& value, Clock::TimePoint now);
  // What it holds is not known any more (another section chose it for
  // another value): the next pass reads it again.
  void ReadAgain() { published.clear(); }
  // It may have been created, but lists do not show it yet: read again on
  // the next pass.
  void NotYetVisible() { ReadAgain(); }
};

// What passes remember between them; used by one pass at a time.
struct PassState {
  // Every distinct source the records have used, in order of first use;
  // each is asked once per pass however many records share it.
  std::vector<SourceSlot> sources;
  std::vector<RecordState> records;  // one per DomainList entry, made by the first pass
  // The records created, when PassServices gives none to keep across
  // reloads.
  Creations creations;
};

// The wait after a record's `failures`-th failed attempt in a row with one
// address: none after the first, then 1, 2, 4, 8, 16 and at most 30 minutes.
std::chrono::minutes RetryDelay(int failures);

// The line logged when DNSPod's refusal starts a pause that ends at `until`
// (local time).
std::string PauseLine(const PauseNotice& notice, std::time_t until);

// What a pass found for one address source (one family's, unless sections
// have their own), for the status line.
struct FamilyReport {
  bool ipv6 = false;
  std::string source;     // DescribeSource of its keys
  bool lookedUp = false;  // false: the address lookup failed
  std::string problem;    // then why, when known: "echo services disagree", ...
  std::string reason;     // and why in more words (LookupOutcome::reason), or empty
  std::string ip;
  std::string from;     // where `ip` came from (LookupOutcome::from)
  size_t records = 0;   // configured, of this family
  size_t holding = 0;   // known to hold `ip` after the pass
  size_t failed = 0;    // whose attempts with `ip` failed and who wait to retry
  std::string failure;  // then the first of them in file order: "NAME: REASON"
};

// A record a pass set to a new value (or created).
struct RecordUpdate {
  const DomainConfig* entry = nullptr;  // the configuration's, valid while it is
  std::string address;                  // the family's address
  std::string value;                    // what the record now holds
  std::string oldValue;                 // what it held; empty when created
  Clock::TimePoint at;                  // when it was set
  // Its name has records of its type on more than one line: name servers
  // answer by the asker's network, so none can confirm it from here.
  bool severalLines = false;
  // The line of the record set ("默认" for one created without a line).
  std::string line = std::string();
};

// What a pass found, for the service manager's status line.
struct PassReport {
  // Each source asked, IPv4's first; one per configured family unless
  // sections have sources of their own.
  std::vector<FamilyReport> families;
  PauseStatus pause;     // of DNSPod's API; none when its time left is zero
  std::time_t when = 0;  // wall-clock time of the pass
  // Not empty when the pass ended early on an unexpected error: what it was.
  std::string aborted;
  // For each source (IPv4's first): "updated" when records were set to a new
  // address, then "failed" when records began failing (their last attempt
  // had succeeded, or none was made since start-up or a reload) or a pause
  // began (not when a running one doubles); each naming its records in file
  // order, "failed" with the first one's reason.
  std::vector<ChangeEvent> events;
  // Every record set or created, in file order.
  std::vector<RecordUpdate> updates;
  // For each DomainList entry (empty when the pass ended early): the index
  // of its source in `families`, and whether it holds that source's
  // address after the pass.
  std::vector<size_t> sourceOf;
  std::vector<char> holds;
};

// The status line for `report`, one line of English, e.g.
// "203.0.113.7 on 3 of 3 records (checked 14:05:31)",
// "203.0.113.7: 1 of 3 records failed, retrying (www.example.org: record not found)",
// "DNSPod refused the login (-1), paused until 14:35",
// "address lookup failed (checked 14:05:31)",
// "no public address on ppp0 (checked 14:05:31)",
// "pass failed: std::bad_alloc (checked 14:05:31)"; with both families the
// two parts joined by "; ".
std::string StatusLine(const PassReport& report);

// What a pass uses besides the record service and the configuration. All
// of it is shared by every pass and outlives them.
struct PassServices {
  HttpClient& http;
  PassState& state;
  Logger& log;
  ApiRules& rules;  // the ones `records` keeps
  Clock& clock = SystemClock();
  // The interface choice the main loop shares; null: each read chooses anew.
  InterfaceChoice* interfaces = nullptr;
  // A record's back-off and verification fall due this much early, so that
  // with passes on a timer's ticks they come on the tick at their time, not
  // the one after it (the daemon gives half its period).
  Clock::TimePoint::duration slack{};
  // The records created, kept across reloads; null: the state's.
  Creations* creations = nullptr;
  // Where push sections find their addresses; null: none has one.
  PushedAddresses* pushes = nullptr;
};

// One update pass. Learns the address of each source some record uses
// (IPv4 for "A", IPv6 for "AAAA"; [common]'s, or a section's own; all at
// once, see LookUpAddresses), and handles the records in order, each with
// its source's address (none when that lookup failed): a record that
// already holds it is left alone (unless its verification is due:
// Config::VerifyMinutes since it was last read), a record whose attempts
// with this address failed waits out RetryDelay, and every other record is
// found among the records of its name and type (ChooseRecord) and set
// through `records`, with one line each. Logs a source's unchanged line
// when none of its records needed anything and all hold its address (once
// per address). During a DNSPod
// pause nothing is sent and nothing is logged for the records left untried;
// the refusal that starts a pause logs PauseLine, and its record waits out
// the pause and then its back-off (at least a minute), so that the records
// after it are tried first when the pause ends. A record DNSPod confirms
// missing, of a section with `create_missing`, is created (see Creations
// for how seldom), with the line "公网IP：ADDR，域名记录：NAME，已创建"; one
// that may have been created but is not listed yet is left for the next
// pass, without a line. Never throws: an unexpected
// error ends the pass with one line, "本次更新中止：WHAT", at error priority.
PassReport UpdateDnspodDdnsRecord(RecordService& records, const Config& config,
                                  PassServices& services);

}  // namespace vorla

#endif  // VORLA_PASS_H_
