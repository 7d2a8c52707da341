// The watches a pass's updates start.
#include "vorla/confirm_plan.h"

#include "vorla/idna.h"
#include "vorla/record_choice.h"

namespace vorla {
namespace {

// A name as name servers hold it; the settings were checked to have one.
std::string aLabels(const std::string& name) {
  // An empty conversion falls back to the name as given, so the request still carries a name to
  // ask for.
  std::string converted = ToALabels(name).first;
  return converted.empty() ? name : converted;
}

// What confirm_ns asks of `update`.
ConfirmRequest confirmRequest(const RecordUpdate& update, const Config& config) {
  const DomainConfig& entry = *update.entry;
  ConfirmRequest request;
  request.record = RecordName(entry);
  request.key = KeyOf(entry);
  // "@" stands for the zone itself: prefix "home" in example.org is asked for as home.example.org,
  // "@" as example.org.
  request.queryName =
      aLabels(entry.Prefix == "@" ? entry.Domain : entry.Prefix + "." + entry.Domain);
  request.zone = aLabels(entry.Domain);
  request.type = entry.Type;
  request.address = update.address;
  request.value = update.value;
  request.oldValue = update.oldValue;
  request.servers = config.ConfirmServers;
  // These are the request's own copies, so converting the hosts leaves the configuration as
  // written.
  for (NameServer& server : request.servers) server.host = aLabels(server.host);
  request.updatedAt = update.at;
  return request;
}

// Why `update` is not watched, if it is not.
std::string unwatched(const RecordUpdate& update) {
  if (update.severalLines) return "the name has records on several lines";
  // An empty line counts as the default one, so such an update is watched.
  if (!update.line.empty() && update.line != kDefaultLine) {
    return "the name's only record is on line " + update.line;
  }
  return std::string();
}

}  // namespace

// Must run before any request or outcome is handed on, because ConfirmSummary::End ignores those
// whose batch is not the current one.
void ConfirmPlan::Stamp(uint64_t batch) {
  for (ConfirmRequest& request : watch) request.batch = batch;
  for (ConfirmOutcome& outcome : unwatched) outcome.request.batch = batch;
}

ConfirmPlan PlanConfirmations(const PassReport& report, const Config& config) {
  ConfirmPlan plan;
  if (!config.ConfirmNs) return plan;
  for (const RecordUpdate& update : report.updates) {
    ConfirmRequest request = confirmRequest(update, config);
    // Copied before the request is moved from below; the same three fields let ConfirmSummary::End
    // find this record again.
    plan.records.push_back({request.record, request.type, request.key});
    if (std::string why = unwatched(update); !why.empty()) {
      plan.unwatched.push_back(ConfirmOutcome{std::move(request), false, 0, 0, 0, why});
    } else {
      plan.watch.push_back(std::move(request));
    }
  }
  return plan;
}

}  // namespace vorla
