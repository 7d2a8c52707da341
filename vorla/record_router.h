// Which service holds each zone's records: DNSPod (through the API its
// credentials are for) or EdgeOne, as the sections' `service` says. The
// pass sees one RecordService either way; a file without EdgeOne sections
// gets DNSPod's client itself.
#ifndef VORLA_RECORD_ROUTER_H_
#define VORLA_RECORD_ROUTER_H_

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorla/config.h"
#include "vorla/dnspod_api3.h"
#include "vorla/dnspod_rules.h"
#include "vorla/edgeone.h"
#include "vorla/http.h"
#include "vorla/record_service.h"

namespace vorla {

// Sends what concerns a zone of `edgeZones` (compared without regard to
// ASCII case) to `edgeone`, and everything else to `dnspod`.
class RecordRouter : public RecordService {
 public:
  RecordRouter(std::unique_ptr<RecordService> dnspod, std::unique_ptr<RecordService> edgeone,
               std::set<std::string> edgeZones);

  std::pair<std::vector<DnsRecord>, Error> ListRecords(const std::string& zone,
                                                       const std::string& name,
                                                       const std::string& type) override;
  Error SetRecordValue(const DnsRecord& record, const std::string& value) override;
  CreateResult CreateRecord(const DnsRecord& wanted) override;
  // Both services' warnings, DNSPod's first.
  std::vector<std::string> TakeWarnings() override;

 private:
  RecordService& serviceOf(const std::string& zone);

  const std::unique_ptr<RecordService> dnspod_, edgeone_;
  const std::set<std::string> edgeZones_;  // folded
};

// The record service of `config`: DNSPod's client of the API its
// credentials are for, routed beside an EdgeOne client when sections name
// `service = edgeone` (their `zone_id`s given to it). `http`, `rules`,
// `serverClock` and `rate` must outlive it.
std::unique_ptr<RecordService> MakeRecordService(const Config& config, HttpClient& http,
                                                 ApiRules& rules, ServerClock& serverClock,
                                                 ActionRate& rate);

}  // namespace vorla

#endif  // VORLA_RECORD_ROUTER_H_
