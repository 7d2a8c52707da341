// The update pass and its status line.
#include "vorla/pass.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>

#include "vorla/record_choice.h"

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

// What became of a record a pass made hold its address.
enum class SetOutcome {
  kHeld,        // it held the address already
  kUpdated,     // it was set to the address
  kCreated,     // it was created with the address
  kNotVisible,  // it may have been created, but lists do not show it yet
};

// Another section that would choose `chosen` from `listed` for a value
// other than `value`; null when none would. `valueOf` gives a section's
// value as far as it is known ("" when not).
using ValueOf = std::function<std::string(size_t)>;
const DomainConfig* rivalFor(const Config& config, size_t self,
                             const std::vector<DnsRecord>& listed, const DnsRecord& chosen,
                             const std::string& value, const ValueOf& valueOf) {
  const RecordKey key = KeyOf(config.DomainList[self]);
  for (size_t j = 0; j < config.DomainList.size(); ++j) {
    const DomainConfig& other = config.DomainList[j];
    if (j == self || SameRecordReach(key, KeyOf(other)) == Reach::kNever) continue;
    std::string theirs = valueOf(j);
    if (theirs.empty() || theirs == value) continue;
    if (ChoosesToo(listed, RecordWanted{other.Line, other.Remark}, chosen)) return &other;
  }
  return nullptr;
}

// Makes `entry`'s record hold `ip`: lists the records of its name and
// type, chooses the section's (record_choice.h) and sets it unless it holds
// it already; one the lists show missing is created when the section asks
// for it and Creations allows. A record another section would choose too
// for another value (`rivalOf`) is set by neither: `*rival` names that
// section. `*oldValue` is what it held before, `*line` its line;
// `*severalLines` whether the name has records of the type on several
// lines.
std::pair<SetOutcome, Error> setRecord(
    RecordService& records, const DomainConfig& entry, const std::string& ip, Creations& creations,
    Clock::TimePoint now,
    const std::function<const DomainConfig*(const std::vector<DnsRecord>&, const DnsRecord&)>&
        rivalOf,
    const DomainConfig** rival, std::string* oldValue, std::string* line, bool* severalLines) {
  auto [listed, listErr] = records.ListRecords(entry.Domain, entry.Prefix, entry.Type);
  if (listErr) return {SetOutcome::kHeld, listErr};
  *severalLines = OnSeveralLines(listed);
  auto [record, err] = ChooseRecord(listed, RecordWanted{entry.Line, entry.Remark},
                                    entry.Prefix + "." + entry.Domain);
  *oldValue = record.value;
  *line = record.line;
  if (!err && (*rival = rivalOf(listed, record)) != nullptr) {
    return {SetOutcome::kHeld,
            Error((*rival)->Section + " chooses this record too, for another value; give each "
                                      "section its own line or remark")};
  }
  if (entry.CreateMissing && IsRecordNotFound(err)) {
    if (creations.MayBeHidden(entry, now)) return {SetOutcome::kNotVisible, Error()};
    if (!creations.MayCreate(entry, now)) return {SetOutcome::kHeld, err};
    DnsRecord wanted;
    wanted.zone = entry.Domain;
    wanted.name = entry.Prefix;
    wanted.type = entry.Type;
    wanted.value = ip;
    wanted.line = entry.Line;
    wanted.remark = entry.Remark;
    *line = entry.Line.empty() ? kDefaultLine : entry.Line;
    CreateResult created = records.CreateRecord(wanted);
    if (created.outcome != CreateOutcome::kNotSent) {
      creations.Sent(entry, now, created.outcome != CreateOutcome::kRefused);
    }
    switch (created.outcome) {
      case CreateOutcome::kCreated:
        return {SetOutcome::kCreated, Error()};
      case CreateOutcome::kExists:
        return {SetOutcome::kNotVisible, Error()};
      default:
        return {SetOutcome::kHeld, created.err};
    }
  }
  if (err) return {SetOutcome::kHeld, err};
  if (record.value == ip) return {SetOutcome::kHeld, Error()};
  if (Error setErr = records.SetRecordValue(record, ip)) return {SetOutcome::kHeld, setErr};
  return {SetOutcome::kUpdated, Error()};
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
  return "DNSPod拒绝请求（" + notice.code + "：" + notice.message + requestId +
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
    return std::string("DNSPod refused ") + (report.pause.login ? "the login" : "requests") + " (" +
           why + "), paused until " + until;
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
    PassState& state = services.state;
    // Each source's address (one per family unless sections have their
    // own), all looked up at once.
    AddressLookups lookups =
        LookUpAddresses(config, state.sources, services.http, services.interfaces);
    const size_t sourceCount = lookups.sources.size();
    std::vector<std::string> ips(sourceCount);
    for (size_t g = 0; g < sourceCount; ++g) {
      const LookupOutcome& outcome = lookups.sources[g].outcome;
      if (!outcome.line.empty()) services.log.Print(outcome.line, outcome.priority);
      ips[g] = outcome.ip;
    }

    Clock::TimePoint now = services.clock.Now();
    state.records.resize(config.DomainList.size());
    const auto verifyPeriod = std::chrono::minutes(config.VerifyMinutes);
    // Per source: whether a line was logged for its records, and whether
    // all of them hold its address.
    std::vector<char> logged(sourceCount, false), allHold(sourceCount, true);
    // For the change events: each source's records set to a new address,
    // and those that began failing (or met a pause that began) with why.
    std::vector<std::vector<std::string>> updatedNames(sourceCount), failedNames(sourceCount);
    // What each record was set to.
    std::vector<std::vector<std::string>> updatedValues(sourceCount), failedValues(sourceCount);
    std::vector<std::string> firstError(sourceCount);
    // A section's value this pass; else what it last held or tried.
    auto valueOf = [&](size_t j) {
      if (!ips[lookups.sourceOf[j]].empty()) {
        return recordValue(config.DomainList[j], ips[lookups.sourceOf[j]]);
      }
      const RecordState& known = state.records[j];
      return known.published.empty() ? known.failedFor : known.published;
    };
    std::string pauseStarted;  // the pause's "CODE：MESSAGE" when one began in this pass
    auto fail = [&](size_t f, const DomainConfig& entry, const std::string& value,
                    const std::string& why) {
      failedNames[f].push_back(RecordName(entry));
      failedValues[f].push_back(value);
      if (firstError[f].empty()) firstError[f] = why;
    };
    for (size_t i = 0; i < config.DomainList.size(); ++i) {
      const DomainConfig& entry = config.DomainList[i];
      size_t f = lookups.sourceOf[i];
      if (ips[f].empty()) continue;  // this source's lookup failed
      // What the record is to hold: the source's address, or that address
      // with the section's suffix.
      const std::string ip = recordValue(entry, ips[f]);
      RecordState& record = state.records[i];
      bool holds = record.published == ip;
      bool verify = config.VerifyMinutes > 0 && record.verifiedAt &&
                    now + services.slack - *record.verifiedAt >= verifyPeriod;
      if (holds && !verify) continue;
      if (!holds && record.failedFor == ip && now + services.slack < record.retryAt) {
        allHold[f] = false;  // waiting out its back-off
        continue;
      }
      if (services.rules.Paused()) {
        allHold[f] = false;
        if (!pauseStarted.empty()) fail(f, entry, ip, pauseStarted);
        continue;
      }
      std::string oldValue, line;
      bool severalLines = false;
      const DomainConfig* rival = nullptr;
      auto rivalOf = [&](const std::vector<DnsRecord>& listed, const DnsRecord& chosen) {
        return rivalFor(config, i, listed, chosen, ip, valueOf);
      };
      auto [outcome, failed] =
          setRecord(records, entry, ip, services.creations ? *services.creations : state.creations,
                    now, rivalOf, &rival, &oldValue, &line, &severalLines);
      // Its rival is read again too, and fails the same way.
      if (rival != nullptr) state.records[rival - config.DomainList.data()].published.clear();
      for (const std::string& warning : records.TakeWarnings()) {
        services.log.Print(warning, Priority::kWarning);
      }
      if (std::optional<PauseNotice> notice = services.rules.TakeNotice()) {
        // DNSPod refused the account, not this record: the pause line says
        // why. The record is tried again after the pause and its back-off,
        // behind the records after it, whatever refused it.
        services.log.Print(PauseLine(*notice, std::time(nullptr) + notice->length.count() * 60),
                           Priority::kError);
        logged[f] = true;
        allHold[f] = false;
        if (record.failedFor != ip) {
          record.failedFor = ip;
          record.failures = 0;
        }
        ++record.failures;
        record.retryAt =
            now + notice->length +
            std::max<std::chrono::minutes>(RetryDelay(record.failures), std::chrono::minutes(1));
        record.published.clear();
        std::string requestId =
            notice->requestId.empty() ? "" : " (RequestId " + notice->requestId + ")";
        record.lastError = notice->code + ": " + notice->message + requestId;
        // Told once when refusals begin, not again as the pause doubles.
        if (notice->length == kFirstPause) {
          pauseStarted = notice->code + "：" + notice->message + requestId;
          fail(f, entry, ip, pauseStarted);
        }
        continue;
      }
      if (failed) {
        if (record.failedFor != ip) {
          record.failedFor = ip;
          record.failures = 0;
        }
        ++record.failures;
        record.retryAt = now + RetryDelay(record.failures);
        record.published.clear();
        // Whole: an API 3.0 reason ends with the RequestId.
        record.lastError = SanitizeForLog(failed.message(), 640);
        if (!record.failing) fail(f, entry, ip, record.lastError);
        record.failing = true;
        services.log.Print(recordLine(ip, entry, "刷新失败"), Priority::kError);
        logged[f] = true;
        allHold[f] = false;
        continue;
      }
      if (outcome == SetOutcome::kNotVisible) {
        allHold[f] = false;  // read again on the next pass
        continue;
      }
      record.published = ip;
      record.verifiedAt = now;
      record.failedFor.clear();
      record.failures = 0;
      record.failing = false;
      bool updated = outcome != SetOutcome::kHeld;
      if (updated) {
        updatedNames[f].push_back(RecordName(entry));
        updatedValues[f].push_back(ip);
        report.updates.push_back(
            RecordUpdate{&entry, ips[f], ip, oldValue, services.clock.Now(), severalLines, line});
      }
      // A verification logs only the records it put right.
      if (!holds || updated) {
        services.log.Print(
            recordLine(ip, entry, outcome == SetOutcome::kCreated ? "已创建" : "刷新成功"));
        logged[f] = true;
      }
    }
    std::vector<std::string> unchangedLogged;
    report.sourceOf = lookups.sourceOf;
    report.holds.assign(config.DomainList.size(), false);
    for (size_t f = 0; f < sourceCount; ++f) {
      const std::string& ip = ips[f];
      if (!ip.empty() && !logged[f] && allHold[f] &&
          std::find(unchangedLogged.begin(), unchangedLogged.end(), ip) == unchangedLogged.end()) {
        services.log.Print("公网IP：" + ip + "，没有变化\n");
        unchangedLogged.push_back(ip);
      }
      FamilyReport family;
      family.ipv6 = lookups.sources[f].ipv6;
      family.source = lookups.sources[f].source;
      family.lookedUp = !ip.empty();
      family.problem = lookups.sources[f].outcome.problem;
      family.ip = ip;
      family.from = lookups.sources[f].outcome.from;
      for (size_t i = 0; i < config.DomainList.size(); ++i) {
        if (lookups.sourceOf[i] != f) continue;
        ++family.records;
        if (ip.empty()) continue;
        std::string value = recordValue(config.DomainList[i], ip);
        if (state.records[i].published == value) {
          ++family.holding;
          report.holds[i] = true;
        }
        if (state.records[i].failedFor == value && ++family.failed == 1) {
          family.failure = RecordName(config.DomainList[i]) + ": " + state.records[i].lastError;
        }
      }
      report.families.push_back(family);

      const char* type = recordType(lookups.sources[f].ipv6);
      if (!updatedNames[f].empty()) {
        report.events.push_back(ChangeEvent{"updated", type, ip, std::move(updatedNames[f]), "",
                                            UtcTime(report.when), std::move(updatedValues[f])});
      }
      if (!failedNames[f].empty()) {
        report.events.push_back(ChangeEvent{"failed", type, ip, std::move(failedNames[f]),
                                            firstError[f], UtcTime(report.when),
                                            std::move(failedValues[f])});
      }
    }
    report.pause = services.rules.Pause();
  } catch (const std::exception& e) {
    aborted(report, services.log, e.what());
  } catch (...) {
    aborted(report, services.log, "unknown error");
  }
  return report;
}

}  // namespace vorla
