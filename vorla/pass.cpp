// The update pass and its status line.
#include "vorla/pass.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

namespace vorla {
namespace {

std::string recordLine(const std::string& ip, const DomainConfig& entry, const char* outcome) {
  return "公网IP：" + ip + "，域名记录：" + entry.Prefix + "." + entry.Domain + "，" + outcome +
         "\n";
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

// The two families a pass may look up: IPv4 for "A" records, IPv6 for
// "AAAA" records.
struct Family {
  const char* recordType;
  IpFamily ipFamily;
};
constexpr Family kFamilies[] = {{"A", IpFamily::kIpv4}, {"AAAA", IpFamily::kIpv6}};

size_t familyOf(const DomainConfig& entry) { return entry.Type == kFamilies[0].recordType ? 0 : 1; }

// The settings of `family`'s source, made once and kept in `state` while
// the configuration says the same.
const SourceSettings& sourceSettings(const Config& config, size_t family, PassState& state,
                                     InterfaceChoice* interfaces) {
  const std::string& text = family == 0 ? config.IpUrl : config.Ip6Url;
  int quorum = family == 0 ? config.IpQuorum : config.Ip6Quorum;
  const std::string& interfaceName = family == 0 ? config.IpInterface : config.Ip6Interface;
  SourceSettings& kept = state.settings[family];
  if (state.urlText[family] != text || kept.urls.empty() || kept.quorum != quorum ||
      kept.interfaceName != interfaceName || kept.interfaces != interfaces) {
    state.urlText[family] = text;
    kept = SourceSettings{SplitUrls(text), quorum, interfaceName,
                          family == 0 ? IpFamily::kIpv4 : IpFamily::kIpv6, interfaces};
  }
  return kept;
}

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

// Makes `entry`'s record hold `ip`: finds it and sets it unless it holds it
// already; one DNSPod confirms missing is created when the section asks
// for it and Creations allows. `*oldValue` is what it held before.
std::pair<SetOutcome, Error> setRecord(RecordService& records, const DomainConfig& entry,
                                       const std::string& ip, Creations& creations,
                                       Clock::TimePoint now, std::string* oldValue) {
  auto [record, err] = records.FindRecord(entry.Domain, entry.Prefix, entry.Type);
  *oldValue = record.value;
  if (err && entry.CreateMissing && err.message() == kRecordNotFound) {
    if (creations.MayBeHidden(entry, now)) return {SetOutcome::kNotVisible, Error()};
    if (!creations.MayCreate(entry, now)) return {SetOutcome::kHeld, err};
    CreateResult created = records.CreateRecord(entry.Domain, entry.Prefix, entry.Type, ip);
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

void RunConcurrently(const std::function<void()>& main, const std::function<void()>& side) {
  std::exception_ptr sideError;
  auto runSide = [&] {
    try {
      side();
    } catch (...) {
      sideError = std::current_exception();
    }
  };
  std::thread thread;
  try {
    thread = std::thread(runSide);
  } catch (...) {
    // No thread to be had: one after the other.
  }
  std::exception_ptr mainError;
  try {
    main();
  } catch (...) {
    mainError = std::current_exception();
  }
  if (thread.joinable()) {
    thread.join();
  } else {
    runSide();
  }
  if (mainError) std::rethrow_exception(mainError);
  if (sideError) std::rethrow_exception(sideError);
}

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
    AddressSource* sources[] = {&state.ipv4Source, &state.ipv6Source};
    // Each configured family's address, both looked up at once.
    bool wanted[2] = {config.HasRecordsOfType(kFamilies[0].recordType),
                      config.HasRecordsOfType(kFamilies[1].recordType)};
    LookupOutcome lookups[2];
    auto lookup = [&](size_t f) {
      lookups[f] =
          sources[f]->Lookup(services.http, sourceSettings(config, f, state, services.interfaces));
    };
    if (wanted[0] && wanted[1]) {
      RunConcurrently([&] { lookup(0); }, [&] { lookup(1); });
    } else {
      for (size_t f = 0; f < 2; ++f) {
        if (wanted[f]) lookup(f);
      }
    }
    for (size_t f = 0; f < 2; ++f) {
      if (!lookups[f].line.empty()) services.log.Print(lookups[f].line, lookups[f].priority);
    }

    Clock::TimePoint now = services.clock.Now();
    state.records.resize(config.DomainList.size());
    const auto verifyPeriod = std::chrono::minutes(config.VerifyMinutes);
    bool logged[2] = {false, false}, allHold[2] = {true, true};
    // For the change events: each family's records set to a new address,
    // and those that began failing (or met a pause that began) with why.
    std::vector<std::string> updatedNames[2], failedNames[2];
    std::vector<std::string> updatedValues[2], failedValues[2];  // what each record was set to
    std::string firstError[2];
    std::string pauseStarted;  // the pause's "CODE：MESSAGE" when one began in this pass
    auto fail = [&](size_t f, const DomainConfig& entry, const std::string& value,
                    const std::string& why) {
      failedNames[f].push_back(entry.Prefix + "." + entry.Domain);
      failedValues[f].push_back(value);
      if (firstError[f].empty()) firstError[f] = why;
    };
    for (size_t i = 0; i < config.DomainList.size(); ++i) {
      const DomainConfig& entry = config.DomainList[i];
      size_t f = familyOf(entry);
      if (lookups[f].ip.empty()) continue;  // this family's lookup failed
      // What the record is to hold: the family's address, or that address
      // with the section's suffix.
      const std::string ip = recordValue(entry, lookups[f].ip);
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
      std::string oldValue;
      auto [outcome, failed] =
          setRecord(records, entry, ip, services.creations ? *services.creations : state.creations,
                    now, &oldValue);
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
        updatedNames[f].push_back(entry.Prefix + "." + entry.Domain);
        updatedValues[f].push_back(ip);
        report.updates.push_back(
            RecordUpdate{&entry, lookups[f].ip, ip, oldValue, services.clock.Now()});
      }
      // A verification logs only the records it put right.
      if (!holds || updated) {
        services.log.Print(
            recordLine(ip, entry, outcome == SetOutcome::kCreated ? "已创建" : "刷新成功"));
        logged[f] = true;
      }
    }
    for (size_t f = 0; f < 2; ++f) {
      if (!wanted[f]) continue;
      const std::string& ip = lookups[f].ip;
      if (!ip.empty() && !logged[f] && allHold[f]) {
        services.log.Print("公网IP：" + ip + "，没有变化\n");
      }
      FamilyReport family;
      family.lookedUp = !ip.empty();
      family.problem = lookups[f].problem;
      family.ip = ip;
      for (size_t i = 0; i < config.DomainList.size(); ++i) {
        if (familyOf(config.DomainList[i]) != f) continue;
        ++family.records;
        if (ip.empty()) continue;
        std::string value = recordValue(config.DomainList[i], ip);
        if (state.records[i].published == value) ++family.holding;
        if (state.records[i].failedFor == value && ++family.failed == 1) {
          const DomainConfig& entry = config.DomainList[i];
          family.failure = entry.Prefix + "." + entry.Domain + ": " + state.records[i].lastError;
        }
      }
      report.families.push_back(family);

      if (!updatedNames[f].empty()) {
        report.events.push_back(ChangeEvent{"updated", kFamilies[f].recordType, ip,
                                            std::move(updatedNames[f]), "", UtcTime(report.when),
                                            std::move(updatedValues[f])});
      }
      if (!failedNames[f].empty()) {
        report.events.push_back(ChangeEvent{"failed", kFamilies[f].recordType, ip,
                                            std::move(failedNames[f]), firstError[f],
                                            UtcTime(report.when), std::move(failedValues[f])});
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
