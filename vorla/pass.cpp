// The update pass and its status line.
#include "vorla/pass.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

#include "vorla/pass_tally.h"
#include "vorla/record_set.h"

namespace vorla {
namespace {

std::string recordLine(const std::string& ip, const DomainConfig& entry, const char* outcome) {
  return "公网IP：" + ip + "，域名记录：" + RecordName(entry) + "，" + outcome + "\n";
}

// `t` in local time as "hh:mm:ss", or "hh:mm" without `seconds`.
std::string localClock(std::time_t t, bool seconds) {
  std::tm local;
  localtime_r(&t, &local);
  char text[16];
  if (seconds) {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
  }
  return text;
}

// The record type of each family's addresses.
const char* recordType(bool ipv6) { return ipv6 ? "AAAA" : "A"; }

// The value `entry`'s record is to hold when its family's address is `ip`:
// the address, or with an ip6_suffix the address's prefix and the suffix.
std::string recordValue(const DomainConfig& entry, const std::string& ip) {
  if (!entry.Suffix) return ip;
  std::optional<IpBytes> host = ParseIp(ip);
  return host ? FormatIp(WithSuffix(*host, *entry.Suffix)) : ip;
}

// The records of one pass: what each record's step needs, and what the
// steps report.
struct RecordPass {
  RecordService& records;
  const Config& config;
  PassServices& services;
  const AddressLookups& lookups;
  const std::vector<std::string> addresses;  // each source's; "" when its lookup failed
  const Clock::TimePoint now;
  PassReport& report;
  // The pause's "CODE：MESSAGE" when one began in this pass.
  std::string pauseStarted = std::string();

  // What section `i` is to hold: its source's address, with its suffix;
  // "" when the lookup failed.
  std::string valueOf(size_t i) const {
    const std::string& address = addresses[lookups.sourceOf[i]];
    return address.empty() ? address : recordValue(config.DomainList[i], address);
  }
  // Its value, else what it last held or tried.
  std::string knownValue(size_t i) const {
    std::string value = valueOf(i);
    if (!value.empty()) return value;
    const RecordState& known = services.state.records[i];
    return known.published.empty() ? known.failedFor : known.published;
  }
  Creations& creations() const {
    return services.creations != nullptr ? *services.creations : services.state.creations;
  }

  // Decides what to do with record `i` and does it.
  RecordResult Handle(size_t i) {
    const DomainConfig& entry = config.DomainList[i];
    RecordState& record = services.state.records[i];
    RecordResult result;
    result.value = valueOf(i);
    if (result.value.empty()) return result;  // its source's lookup failed
    const Clock::TimePoint soon = now + services.slack;
    const bool holds = record.published == result.value;
    if (holds && !record.VerifyDue(soon, std::chrono::minutes(config.VerifyMinutes))) {
      return result;
    }
    if (!holds && record.BackingOff(result.value, soon)) {
      result.step = Step::kWaiting;
      return result;
    }
    if (services.rules.Paused()) {
      result.step = Step::kWaiting;
      result.failure = pauseStarted;
      return result;
    }
    HoldResult held = MakeRecordHold(records, config, i, result.value, creations(), now,
                                     [this](size_t j) { return knownValue(j); });
    // The rival is read again too, and fails the same way.
    if (held.rival != nullptr)
      services.state.records[held.rival - &config.DomainList[0]].ReadAgain();
    for (const std::string& warning : records.TakeWarnings()) {
      services.log.Print(warning, Priority::kWarning);
    }
    if (std::optional<PauseNotice> notice = services.rules.TakeNotice()) {
      return refused(record, *notice, result);
    }
    if (held.err) return failed(entry, record, held.err, result);
    if (held.outcome == HoldResult::kNotVisible) {
      record.NotYetVisible();
      result.step = Step::kNotVisible;
      return result;
    }
    record.Published(result.value, now);
    result.step = held.outcome == HoldResult::kHeld      ? Step::kHeld
                  : held.outcome == HoldResult::kCreated ? Step::kCreated
                                                         : Step::kUpdated;
    if (result.step != Step::kHeld) {
      report.updates.push_back(RecordUpdate{&entry, addresses[lookups.sourceOf[i]], result.value,
                                            held.oldValue, services.clock.Now(), held.severalLines,
                                            held.line});
    }
    // A verification logs only the records it put right.
    if (!holds || result.step != Step::kHeld) {
      services.log.Print(
          recordLine(result.value, entry, result.step == Step::kCreated ? "已创建" : "刷新成功"));
      result.logged = true;
    }
    return result;
  }

  // DNSPod refused the account, not this record: the pause line says why.
  RecordResult refused(RecordState& record, const PauseNotice& notice, RecordResult result) {
    services.log.Print(PauseLine(notice, std::time(nullptr) + notice.length.count() * 60),
                       Priority::kError);
    std::string requestId = notice.requestId.empty() ? "" : " (RequestId " + notice.requestId + ")";
    record.Paused(result.value, notice.code + ": " + notice.message + requestId, now,
                  notice.length);
    // Told once when refusals begin, not again as the pause doubles.
    if (notice.length == kFirstPause) {
      pauseStarted = notice.code + "：" + notice.message + requestId;
      result.failure = pauseStarted;
    }
    result.step = Step::kRefused;
    result.logged = true;
    return result;
  }

  RecordResult failed(const DomainConfig& entry, RecordState& record, const Error& err,
                      RecordResult result) {
    // Whole: an API 3.0 reason ends with the RequestId.
    if (record.Failed(result.value, SanitizeForLog(err.message(), 640), now)) {
      result.failure = record.lastError;
    }
    services.log.Print(recordLine(result.value, entry, "刷新失败"), Priority::kError);
    result.step = Step::kFailed;
    result.logged = true;
    return result;
  }
};

// Each source's address ("" when its lookup failed), its lookup's line
// logged.
std::vector<std::string> addressesOf(const AddressLookups& lookups, Logger& log) {
  std::vector<std::string> addresses;
  for (const auto& source : lookups.sources) {
    if (!source.outcome.line.empty()) log.Print(source.outcome.line, source.outcome.priority);
    addresses.push_back(source.outcome.ip);
  }
  return addresses;
}

// One line per address whose sources' records needed nothing and all hold
// it.
void logUnchanged(const std::vector<SourceTally>& tallies,
                  const std::vector<std::string>& addresses, Logger& log) {
  std::vector<std::string> logged;
  for (size_t f = 0; f < addresses.size(); ++f) {
    const std::string& ip = addresses[f];
    if (ip.empty() || !tallies[f].Unchanged()) continue;
    if (std::find(logged.begin(), logged.end(), ip) != logged.end()) continue;
    log.Print("公网IP：" + ip + "，没有变化\n");
    logged.push_back(ip);
  }
}

// Source `f`'s part of the status line; marks in `holds` its records that
// hold its address.
FamilyReport familyReport(const Config& config, const PassState& state,
                          const AddressLookups& lookups, size_t f, const std::string& ip,
                          std::vector<char>& holds) {
  FamilyReport family;
  family.ipv6 = lookups.sources[f].ipv6;
  family.source = lookups.sources[f].source;
  family.lookedUp = !ip.empty();
  family.problem = lookups.sources[f].outcome.problem;
  family.reason = lookups.sources[f].outcome.reason;
  family.ip = ip;
  family.from = lookups.sources[f].outcome.from;
  for (size_t i = 0; i < config.DomainList.size(); ++i) {
    if (lookups.sourceOf[i] != f) continue;
    ++family.records;
    if (ip.empty()) continue;
    std::string value = recordValue(config.DomainList[i], ip);
    if (state.records[i].published == value) {
      ++family.holding;
      holds[i] = true;
    }
    if (state.records[i].failedFor == value && ++family.failed == 1) {
      family.failure = RecordName(config.DomainList[i]) + ": " + state.records[i].lastError;
    }
  }
  return family;
}

// Each source's part of the status line and its change events.
void reportSources(const Config& config, const PassState& state, const AddressLookups& lookups,
                   const std::vector<std::string>& addresses, std::vector<SourceTally>& tallies,
                   PassReport& report) {
  report.sourceOf = lookups.sourceOf;
  report.holds.assign(config.DomainList.size(), false);
  for (size_t f = 0; f < addresses.size(); ++f) {
    report.families.push_back(familyReport(config, state, lookups, f, addresses[f], report.holds));
    tallies[f].AppendEvents(recordType(lookups.sources[f].ipv6), addresses[f], report.when,
                            &report.events);
  }
}

// Nothing escapes a pass: an unexpected error (out of memory) costs this
// pass only, and says so.
void aborted(PassReport& report, Logger& log, const char* what) noexcept {
  try {
    report.aborted = SanitizeForLog(what);
    if (report.aborted.empty()) report.aborted = "unknown error";
    log.Print("本次更新中止：" + report.aborted + "\n", Priority::kError);
  } catch (...) {
  }
}

}  // namespace

std::chrono::minutes RetryDelay(int failures) {
  if (failures <= 1) return std::chrono::minutes(0);
  if (failures >= 7) return std::chrono::minutes(30);
  return std::chrono::minutes(1 << (failures - 2));
}

std::string PauseLine(const PauseNotice& notice, std::time_t until) {
  std::string requestId =
      notice.requestId.empty() ? std::string() : " (RequestId " + notice.requestId + ")";
  return notice.service + "拒绝请求（" + notice.code + "：" + notice.message + requestId +
         "），暂停API请求至 " + localClock(until, true) + "\n";
}

std::string StatusLine(const PassReport& report) {
  if (!report.aborted.empty()) {
    return "pass failed: " + report.aborted + " (checked " + localClock(report.when, true) + ")";
  }
  if (report.pause.left > Clock::TimePoint::duration::zero()) {
    auto left = std::chrono::ceil<std::chrono::seconds>(report.pause.left).count();
    std::string until = localClock(report.when + left, false);
    std::string why = report.pause.code;
    if (!report.pause.requestId.empty()) why += ", RequestId " + report.pause.requestId;
    return report.pause.service + " refused " + (report.pause.login ? "the login" : "requests") +
           " (" + why + "), paused until " + until;
  }
  std::string line;
  bool retrying = false;
  for (const FamilyReport& family : report.families) {
    if (!line.empty()) line += "; ";
    std::string n = std::to_string(family.records);
    if (!family.lookedUp) {
      line += family.problem.empty() ? std::string("address lookup failed") : family.problem;
    } else if (family.failed > 0) {
      line += family.ip + ": " + std::to_string(family.failed) + " of " + n +
              " records failed, retrying";
      if (!family.failure.empty()) line += " (" + family.failure + ")";
      retrying = true;
    } else {
      line += family.ip + " on " + std::to_string(family.holding) + " of " + n + " records";
    }
  }
  if (line.empty()) line = "address lookup failed";
  if (!retrying) line += " (checked " + localClock(report.when, true) + ")";
  return line;
}

PassReport UpdateDnspodDdnsRecord(RecordService& records, const Config& config,
                                  PassServices& services) {
  PassReport report;
  report.when = std::time(nullptr);
  try {
    // Each source's address (one per family unless sections have their
    // own), all looked up at once.
    AddressLookups lookups = LookUpAddresses(config, services.state.sources, services.http,
                                             services.interfaces, services.pushes);
    RecordPass pass{records,
                    config,
                    services,
                    lookups,
                    addressesOf(lookups, services.log),
                    services.clock.Now(),
                    report};
    services.state.records.resize(config.DomainList.size());
    // Each record in file order, with its source's address; each source's
    // outcomes tallied.
    std::vector<SourceTally> tallies(lookups.sources.size());
    for (size_t i = 0; i < config.DomainList.size(); ++i) {
      tallies[lookups.sourceOf[i]].Add(config.DomainList[i], pass.Handle(i));
    }
    logUnchanged(tallies, pass.addresses, services.log);
    reportSources(config, services.state, lookups, pass.addresses, tallies, report);
    report.pause = services.rules.Pause();
  } catch (const std::exception& e) {
    aborted(report, services.log, e.what());
  } catch (...) {
    aborted(report, services.log, "unknown error");
  }
  return report;
}

bool RecordState::VerifyDue(Clock::TimePoint now, std::chrono::minutes period) const {
  return period.count() > 0 && verifiedAt && now - *verifiedAt >= period;
}

bool RecordState::BackingOff(const std::string& value, Clock::TimePoint now) const {
  return failedFor == value && now < retryAt;
}

bool RecordState::Failed(const std::string& value, const std::string& reason,
                         Clock::TimePoint now) {
  if (failedFor != value) {
    failedFor = value;
    failures = 0;
  }
  ++failures;
  retryAt = now + RetryDelay(failures);
  published.clear();
  lastError = reason;
  const bool began = !failing;
  failing = true;
  return began;
}

void RecordState::Paused(const std::string& value, const std::string& reason, Clock::TimePoint now,
                         std::chrono::minutes pause) {
  if (failedFor != value) {
    failedFor = value;
    failures = 0;
  }
  ++failures;
  retryAt = now + pause + std::max(RetryDelay(failures), std::chrono::minutes(1));
  published.clear();
  lastError = reason;
}

void RecordState::Published(const std::string& value, Clock::TimePoint now) {
  published = value;
  verifiedAt = now;
  failedFor.clear();
  failures = 0;
  failing = false;
}

}  // namespace vorla
