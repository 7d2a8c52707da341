// The status document and the health rule.
#include "vorla/status_document.h"

#include <nlohmann/json.hpp>

#include "vorla/about.h"
#include "vorla/address_lookup.h"
#include "vorla/change_event.h"
#include "vorla/record_service.h"

namespace vorla {
namespace {

using Json = nlohmann::ordered_json;

Json timeOrNull(std::optional<std::time_t> t) { return t ? Json(UtcTime(*t)) : Json(nullptr); }

Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// Rounds down: 119 seconds read as "1 minute" and 59 as "0 minutes".
std::string minutes(Clock::TimePoint::duration d) {
  auto m = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  return std::to_string(m) + (m == 1 ? " minute" : " minutes");
}

}  // namespace

// Wall-clock time is kept for display and Now() for measuring spans. configuredAt_ is set from
// startedAt_, so startedAt_ must be declared before it in the class.
StatusBoard::StatusBoard(Clock& clock, std::chrono::nanoseconds period)
    : clock_(clock),
      period_(period),
      started_(clock.WallTime()),
      startedAt_(clock.Now()),
      configuredAt_(startedAt_) {}

StatusBoard::Record StatusBoard::waiting(const DomainConfig& entry) {
  Record record;
  record.key = KeyOf(entry);
  record.section = entry.Section;
  record.name = entry.Prefix == "@" ? entry.Domain : entry.Prefix + "." + entry.Domain;
  record.type = entry.Type;
  record.line = entry.Line;
  record.remark = entry.Remark;
  record.service = entry.Service;
  record.push = entry.Push();
  record.state = "waiting";
  return record;
}

void StatusBoard::Configured(const Config& config) {
  const Clock::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  configuredAt_ = now;
  // The sources as passes will report them: IPv4's first, in file order.
  std::vector<Source> sources;
  for (bool ipv6 : {false, true}) {
    for (const DomainConfig& entry : config.DomainList) {
      // Any type other than AAAA counts as IPv4.
      if ((entry.Type == "AAAA") != ipv6) continue;
      Source source;
      source.ipv6 = ipv6;
      source.source = DescribeSource(config.SourceFor(entry));
      // Starts the span that checkLocked() holds against kHealthLimit, so a new source gets the
      // full limit to find its first address.
      source.lastAddress = now;
      bool listed = false;
      for (const Source& known : sources) {
        listed = listed || (known.ipv6 == ipv6 && known.source == source.source);
      }
      // Sections that share a source and family give one entry.
      if (listed) continue;
      for (const Source& before : sources_) {
        // A source known before is taken over whole, lastAddress included, so a reload does not
        // restart its limit.
        if (before.ipv6 == ipv6 && before.source == source.source) source = before;
      }
      sources.push_back(std::move(source));
    }
  }
  sources_ = std::move(sources);
  std::vector<Record> records;
  std::map<RecordKey, Kept> kept;
  for (const DomainConfig& entry : config.DomainList) {
    records.push_back(waiting(entry));
    auto before = kept_.find(records.back().key);
    // The value, history and start of failure outlive a reload as long as the key stays the same.
    // Sections with equal keys share one entry.
    kept[records.back().key] = before != kept_.end() ? before->second : Kept();
  }
  records_ = std::move(records);
  kept_ = std::move(kept);
}

void StatusBoard::PassEnded(const Config& config, const PassReport& report,
                            const PassState& state) {
  const Clock::TimePoint now = clock_.Now();
  const std::time_t wall = clock_.WallTime();
  // A monotonic time of this pass as wall-clock time.
  auto wallOf = [&](Clock::TimePoint t) {
    return static_cast<std::time_t>(
        wall - std::chrono::duration_cast<std::chrono::seconds>(now - t).count());
  };
  std::lock_guard<std::mutex> lock(mu_);
  lastPassEnd_ = now;
  lastPassTime_ = report.when;
  lastReport_.families = report.families;
  lastReport_.pause = report.pause;
  lastReport_.when = report.when;
  lastReport_.aborted = report.aborted;

  if (report.pause.left > Clock::TimePoint::duration::zero()) {
    pauseUntil_ = now + report.pause.left;
    pauseUntilWall_ = static_cast<std::time_t>(
        wall + std::chrono::ceil<std::chrono::seconds>(report.pause.left).count());
    pauseReason_ = report.pause.service + " refused " +
                   (report.pause.login ? "the login" : "requests") + " (" + report.pause.code +
                   (report.pause.requestId.empty() ? "" : ", RequestId " + report.pause.requestId) +
                   ")";
  } else {
    pauseUntil_.reset();
    pauseReason_.clear();
  }

  std::vector<Source> sources;
  bool anyFailed = false;
  for (const FamilyReport& family : report.families) {
    Source source;
    source.ipv6 = family.ipv6;
    source.source = family.source;
    source.lastAddress = configuredAt_;
    for (const Source& before : sources_) {
      if (before.ipv6 == source.ipv6 && before.source == source.source) source = before;
    }
    source.checked = report.when;
    source.problem = family.lookedUp ? std::string() : family.problem;
    if (family.lookedUp) {
      if (family.ip != source.address) source.since = report.when;
      source.address = family.ip;
      source.from = family.from;
      source.lastAddress = now;
    } else {
      // A push section waiting for its first push has failed nothing.
      if (family.problem != kWaitingForPush) anyFailed = true;
      if (source.problem.empty()) source.problem = "address lookup failed";
      if (!family.reason.empty()) source.problem += ": " + family.reason;
    }
    sources.push_back(std::move(source));
  }
  sources_ = std::move(sources);

  for (const RecordUpdate& update : report.updates) {
    Kept& kept = kept_[KeyOf(*update.entry)];
    kept.value = update.value;
    kept.confirm = config.ConfirmNs ? "pending" : "";
    kept.history.push_back(Change{wallOf(update.at), update.oldValue, update.value});
    while (kept.history.size() > kHistoryLength) kept.history.pop_front();
  }

  std::vector<Record> records;
  std::map<RecordKey, Kept> kept;
  for (size_t i = 0; i < config.DomainList.size(); ++i) {
    const DomainConfig& entry = config.DomainList[i];
    Record record = waiting(entry);
    Kept& mine = kept[record.key];
    auto before = kept_.find(record.key);
    if (before != kept_.end()) mine = before->second;
    const RecordState* remembered = i < state.records.size() ? &state.records[i] : nullptr;
    bool holds = i < report.holds.size() && report.holds[i];
    if (remembered != nullptr) {
      if (!remembered->published.empty()) mine.value = remembered->published;
      if (remembered->verifiedAt) record.lastRead = wallOf(*remembered->verifiedAt);
      record.failures = remembered->failures;
      if (remembered->failing) record.reason = remembered->lastError;
    }
    if (holds) {
      record.state = "holds";
      record.failures = 0;
    } else if (remembered != nullptr && remembered->failing) {
      record.state = IsRecordNotFound(Error(remembered->lastError)) ? "missing" : "failing";
      anyFailed = true;
    } else {
      record.state = "waiting";
    }
    if (record.state == "failing" || record.state == "missing") {
      if (!mine.failingSince) mine.failingSince = now;
    } else {
      mine.failingSince.reset();
    }
    records.push_back(std::move(record));
  }
  // Records no longer configured are forgotten.
  kept_ = std::move(kept);
  records_ = std::move(records);

  if (!report.aborted.empty()) {
    lastResult_ = "aborted";
  } else if (pauseUntil_) {
    lastResult_ = "paused";
  } else {
    lastResult_ = anyFailed ? "failed" : "ok";
  }
}

void StatusBoard::Confirmed(const ConfirmOutcome& outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  auto kept = kept_.find(outcome.request.key);
  // An outcome may come after its record left the configuration; find() lets it drop without
  // making a new entry.
  if (kept != kept_.end()) kept->second.confirm = ConfirmStatus(outcome);
}

Health StatusBoard::Check() {
  Clock::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  return checkLocked(now);
}

// Looks only at whether passes still end; failing records, lost addresses and a pause do not
// matter. Before the first pass the time runs from the start, so a process starting up is live
// although Check() reports "starting".
Health StatusBoard::Live() {
  Clock::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  Clock::TimePoint last = lastPassEnd_ ? *lastPassEnd_ : startedAt_;
  if (now - last > kHealthPeriods * period_) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - last).count();
    return {false, "no pass completed for " + std::to_string(seconds) + " seconds"};
  }
  return {true, "ok"};
}

Health StatusBoard::checkLocked(Clock::TimePoint now) const {
  if (!lastPassEnd_) return {false, "starting"};
  if (now - *lastPassEnd_ > kHealthPeriods * period_) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *lastPassEnd_).count();
    return {false, "no pass completed for " + std::to_string(seconds) + " seconds"};
  }
  if (pauseUntil_ && now < *pauseUntil_) {
    return {false, pauseReason_ + ", paused until " + UtcTime(pauseUntilWall_)};
  }
  for (const Record& record : records_) {
    auto kept = kept_.find(record.key);
    if (kept == kept_.end() || !kept->second.failingSince) continue;
    if (now - *kept->second.failingSince > kHealthLimit) {
      std::string name = record.name + " (" + record.type + ")";
      return {false, name + " has been failing for " + minutes(now - *kept->second.failingSince) +
                         (record.reason.empty() ? std::string() : ": " + record.reason)};
    }
  }
  for (const Source& source : sources_) {
    if (source.problem == kWaitingForPush) continue;
    if (now - source.lastAddress > kHealthLimit) {
      return {false, std::string("no ") + (source.ipv6 ? "IPv6" : "IPv4") + " address from " +
                         source.source + " for " + minutes(now - source.lastAddress) +
                         (source.problem.empty() ? std::string() : ": " + source.problem)};
    }
  }
  return {true, "ok"};
}

Json StatusBoard::recordItem(const Record& record, const Kept& kept,
                             const std::map<std::string, PushSeen>& pushes) {
  Json item;
  item["section"] = record.section;
  item["name"] = record.name;
  item["type"] = record.type;
  item["service"] = record.service;
  if (!record.line.empty()) item["line"] = record.line;
  if (!record.remark.empty()) item["remark"] = record.remark;
  item["value"] = textOrNull(kept.value);
  item["state"] = record.state;
  item["last_read"] = timeOrNull(record.lastRead);
  item["last_change"] =
      kept.history.empty() ? Json(nullptr) : Json(UtcTime(kept.history.back().time));
  item["failures"] = record.failures;
  item["reason"] = textOrNull(record.reason);
  item["confirm_ns"] = textOrNull(kept.confirm);
  if (record.push) {
    auto seen = pushes.find(record.section);
    item["push"] = seen == pushes.end() ? Json(nullptr)
                                        : Json{{"time", UtcTime(seen->second.time)},
                                               {"address", seen->second.address},
                                               {"client", seen->second.client}};
  }
  Json history = Json::array();
  for (const Change& change : kept.history) {
    history.push_back({{"time", UtcTime(change.time)},
                       {"old", textOrNull(change.oldValue)},
                       {"new", change.newValue}});
  }
  item["history"] = std::move(history);
  return item;
}

std::string StatusBoard::Document(const std::map<std::string, PushSeen>& pushes) {
  Clock::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  Health health = checkLocked(now);
  Json doc;
  doc["version"] = kVersion;
  doc["started"] = UtcTime(started_);
  doc["period"] = std::chrono::duration_cast<std::chrono::seconds>(period_).count();
  doc["healthy"] = health.healthy;
  doc["health"] = health.reason;
  if (lastPassEnd_) {
    doc["last_pass"] = {{"time", UtcTime(lastPassTime_)},
                        {"result", lastResult_},
                        {"status", StatusLine(lastReport_)}};
  } else {
    doc["last_pass"] = nullptr;
  }
  if (pauseUntil_ && now < *pauseUntil_) {
    doc["pause"] = {{"until", UtcTime(pauseUntilWall_)}, {"reason", pauseReason_}};
  } else {
    doc["pause"] = nullptr;
  }
  Json addresses = Json::array();
  for (const Source& source : sources_) {
    bool known = !source.address.empty();
    addresses.push_back(
        {{"family", source.ipv6 ? "IPv6" : "IPv4"},
         {"source", source.source},
         {"address", textOrNull(source.address)},
         {"from", textOrNull(source.from)},
         {"since", known ? timeOrNull(source.since) : Json(nullptr)},
         {"checked", source.checked != 0 ? Json(UtcTime(source.checked)) : Json(nullptr)},
         {"problem", textOrNull(source.problem)}});
  }
  doc["addresses"] = std::move(addresses);
  Json records = Json::array();
  for (const Record& record : records_) {
    records.push_back(recordItem(record, kept_.at(record.key), pushes));
  }
  doc["records"] = std::move(records);
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vorla
