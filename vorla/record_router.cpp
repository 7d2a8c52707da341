// Records routed to the service that holds their zone.
#include "vorla/record_router.h"

#include <map>

#include "vorla/dnspod.h"

namespace vorla {
namespace {

// Changes only the ASCII letters A to Z, whatever the locale, so "Example.COM" becomes
// "example.com" and all other bytes pass through. The stored set and each lookup must both go
// through it, or a zone spelled in another case would miss its entry.
std::string fold(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::set<std::string> foldAll(const std::set<std::string>& zones) {
  std::set<std::string> folded;
  for (const std::string& zone : zones) folded.insert(fold(zone));
  return folded;
}

}  // namespace

RecordRouter::RecordRouter(std::unique_ptr<RecordService> dnspod,
                           std::unique_ptr<RecordService> edgeone, std::set<std::string> edgeZones)
    : dnspod_(std::move(dnspod)), edgeone_(std::move(edgeone)), edgeZones_(foldAll(edgeZones)) {}

// A zone that is not in the set falls to DNSPod, an unknown one included. Both pointers are
// dereferenced unchecked, so the constructor must be given two services that are not null.
RecordService& RecordRouter::serviceOf(const std::string& zone) {
  return edgeZones_.count(fold(zone)) ? *edgeone_ : *dnspod_;
}

std::pair<std::vector<DnsRecord>, Error> RecordRouter::ListRecords(const std::string& zone,
                                                                   const std::string& name,
                                                                   const std::string& type) {
  return serviceOf(zone).ListRecords(zone, name, type);
}

// The record's own zone field alone decides who gets the update, so it must still name the zone
// the record was listed from.
Error RecordRouter::SetRecordValue(const DnsRecord& record, const std::string& value) {
  return serviceOf(record.zone).SetRecordValue(record, value);
}

CreateResult RecordRouter::CreateRecord(const DnsRecord& wanted) {
  return serviceOf(wanted.zone).CreateRecord(wanted);
}

std::vector<std::string> RecordRouter::TakeWarnings() {
  std::vector<std::string> warnings = dnspod_->TakeWarnings();
  for (std::string& warning : edgeone_->TakeWarnings()) warnings.push_back(std::move(warning));
  return warnings;
}

std::unique_ptr<RecordService> MakeRecordService(const Config& config, HttpClient& http,
                                                 ApiRules& rules, ServerClock& serverClock,
                                                 ActionRate& rate) {
  // Built even when every section names EdgeOne, since the router needs a service for zones
  // outside its set.
  std::unique_ptr<RecordService> dnspod;
  if (config.UsesApi3()) {
    dnspod = std::make_unique<DNSPodApi3>(config.SecretId, config.SecretKey, config.ApiUrl, http,
                                          rules, serverClock);
  } else {
    dnspod = std::make_unique<DNSPod>(config.LoginToken, config.ApiUrl, http, rules);
  }
  if (!config.UsesEdgeOne()) return dnspod;
  std::set<std::string> zones;
  std::map<std::string, std::string> zoneIds;
  for (const DomainConfig& entry : config.DomainList) {
    if (!entry.EdgeOne()) continue;
    zones.insert(entry.Domain);
    // Sections without an id add nothing here. When several sections share a domain, the last id
    // that is not empty wins.
    if (!entry.ZoneId.empty()) zoneIds[entry.Domain] = entry.ZoneId;
  }
  auto edgeone = std::make_unique<EdgeOne>(config.SecretId, config.SecretKey, config.EdgeOneUrl,
                                           std::move(zoneIds), http, rules, serverClock, rate);
  return std::make_unique<RecordRouter>(std::move(dnspod), std::move(edgeone), std::move(zones));
}

}  // namespace vorla
