// EdgeOne: the records of zones served by Tencent EdgeOne, through Tencent
// Cloud API 3.0 (service "teo", version 2022-09-01), as far as this program
// needs them: DescribeZones to find a zone's id from its name (unless the
// section names it), DescribeDnsRecords filtered exactly by name and type
// to find a record, ModifyDnsRecords to set its value, CreateDnsRecord to
// make one. Each call is a JSON POST to "/" of the EdgeOne URL, signed with
// TC3-HMAC-SHA256 (tc3_signer.h) like DNSPod's API 3.0.
//
// Field names, their types and the reply codes acted on are Tencent's, as
// docs/edgeone-api.md lists them with their sources. The key pair is the
// one DNSPod's API 3.0 uses, so the two share one ApiRules: a refused key
// or account pauses both. EdgeOne's own limit is 20 requests a second per
// action; an ActionRate shared by the clients keeps every action under it
// by waiting, and a reply that says the rate was exceeded fails that record
// for the pass without a pause.
//
// EdgeOne names a record in full ("home.example.org"; the apex by the
// zone's name), in A-labels; its `Location` is DNSPod's line, and its
// default location "Default" is given to the record choice as DNSPod's
// default line "默认", so that one rule chooses records for both. A zone found
// by name is remembered only when it is of type "full" (its DNS is served
// by EdgeOne: NS access); any other type has no records there and fails
// the record, saying so, without further requests.
#ifndef VORLA_EDGEONE_H_
#define VORLA_EDGEONE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorla/api3_request.h"
#include "vorla/clock.h"
#include "vorla/dnspod_api3.h"
#include "vorla/dnspod_rules.h"
#include "vorla/error.h"
#include "vorla/http.h"
#include "vorla/record_service.h"

namespace vorla {

inline constexpr char kEdgeOneVersion[] = "2022-09-01";
inline constexpr char kEdgeOneDefaultUrl[] = "https://teo.tencentcloudapi.com";
// EdgeOne's published limit: requests of one action in one second.
inline constexpr size_t kEdgeOneRequestsPerSecond = 20;
// The default line: every region.
inline constexpr char kEdgeOneDefaultLocation[] = "Default";

// One zone of a DescribeZones reply.
struct TeoZone {
  std::string ZoneId, ZoneName, Type;
};

// One record of a DescribeDnsRecords reply.
struct TeoRecord {
  std::string RecordId, Name, Type, Location, Content, Status;
  int64_t TTL = -1;     // -1: not listed
  int64_t Weight = -1;  // -1: no weight
};

// A reply's Response: its Error (empty Code: none), its RequestId, and what
// the actions vorla sends return: Zones, DnsRecords, and CreateDnsRecord's
// RecordId.
struct TeoReply {
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string RequestId;
  std::vector<TeoZone> Zones;
  std::vector<TeoRecord> DnsRecords;
  std::string RecordId;
};

// Decodes a reply body: one JSON document whose top level is an object
// holding the object Response. Of Response, Error.Code, Error.Message,
// RequestId and RecordId (text), Zones and DnsRecords (arrays of at most
// kMaxRecords objects) are read; of each zone ZoneId, ZoneName and Type
// (text); of each record RecordId, Name, Type, Location, Content and Status
// (text), TTL and Weight (whole numbers). Other keys are ignored, a null
// leaves a field as it is, and a value of another type fails the decoding.
std::pair<TeoReply, Error> DecodeTeoReply(std::string_view body);

// True for a code that says the zone does not exist (for this account):
// ResourceNotFound.ZoneNotFound, InvalidParameter.ZoneNotFound,
// InvalidParameterValue.ZoneNotFound.
bool IsZoneNotFound(std::string_view code);

// What kind of answer an EdgeOne code is: as API 3.0's codes for DNSPod
// (Api3ErrorKind), but the rate refusals (RequestLimitExceeded*,
// LimitExceeded.RateLimitExceeded) fail one record without a pause, as do
// UnauthorizedOperation.*, OperationDenied.* and a zone not found.
ReplyKind TeoErrorKind(std::string_view code);

// At most `perSecond` requests of one action in any one-second window of
// the service's. The service counts requests as they arrive, which is
// after they are sent and before their answers come back; so the window is
// counted from each request's answer (Finished), and a request in flight
// holds its place until then: a request sent 1.1 s (a tenth to spare)
// after the answer to the `perSecond`-th before it cannot arrive within
// the same second as that one, however the network delays either. Admit
// waits (on `clock`) until another may leave and returns the request's
// ticket for Finished. Shared by every EdgeOne client of the process; safe
// for concurrent use.
class ActionRate {
 public:
  explicit ActionRate(Clock& clock, size_t perSecond = kEdgeOneRequestsPerSecond);
  uint64_t Admit(const std::string& action);
  // The request `ticket` of `action` was answered (or failed).
  void Finished(const std::string& action, uint64_t ticket);

 private:
  struct Sent {
    uint64_t ticket;
    std::optional<Clock::TimePoint> answered;  // none while in flight
  };

  Clock& clock_;
  const size_t perSecond_;
  std::mutex mu_;
  std::map<std::string, std::vector<Sent>> sent_;  // guarded by mu_
  uint64_t tickets_ = 0;                           // guarded by mu_
};

class EdgeOne : public RecordService {
 public:
  // `url` is EdgeOne's base URL (its path empty or "/"); `zoneIds` the
  // zones' ids the sections give (`zone_id`), by zone name: those zones are
  // never looked up. `http`, `rules`, `serverClock`, `rate` and `clock`
  // must outlive the client, which belongs to the rules' epoch at its
  // making.
  EdgeOne(std::string secretId, std::string secretKey, const std::string& url,
          std::map<std::string, std::string> zoneIds, HttpClient& http, ApiRules& rules,
          ServerClock& serverClock, ActionRate& rate, Clock& clock = SystemClock());

  // DescribeDnsRecords with the zone's id and exact filters on the full
  // name and the type: the records whose Name and Type match, each with
  // its Location as the line ("Default" as "默认"), its TTL and its Weight.
  std::pair<std::vector<DnsRecord>, Error> ListRecords(const std::string& zone,
                                                       const std::string& name,
                                                       const std::string& type) override;
  // ModifyDnsRecords with the zone's id and the record as listed (RecordId,
  // Name, Type, Location, TTL, Weight), its Content replaced.
  Error SetRecordValue(const DnsRecord& record, const std::string& value) override;
  // CreateDnsRecord with the zone's id, the full name, the type, the value
  // and the line as Location ("Default" when empty or "默认"); a refusal is kRefused,
  // a request never sent kNotSent, no decoded reply to a sent one kUnknown.
  CreateResult CreateRecord(const DnsRecord& wanted) override;
  std::vector<std::string> TakeWarnings() override;

  // The full name EdgeOne gives the record `name` ("@": the apex) of `zone`,
  // in A-labels; empty when it has none.
  static std::string FullName(const std::string& zone, const std::string& name);

 private:
  // The zone's id: given, remembered, or looked up (DescribeZones with the
  // filter zone-name); an error when it cannot be had.
  std::pair<std::string, Error> zoneId(const std::string& zone);
  // Signs and sends one call, as DNSPodApi3 does (the rate kept first);
  // a reply with an error code comes back with its reason as the error,
  // and a zone not found forgets the zone.
  std::pair<TeoReply, Error> call(const char* action, const std::string& zone,
                                  const std::string& body, bool* sent = nullptr);

  const std::string secretId_;
  const std::string secretKey_;
  const Api3Endpoint endpoint_;
  const std::map<std::string, std::string> given_;
  HttpClient& http_;
  ApiRules& rules_;
  ServerClock& serverClock_;
  ActionRate& rate_;
  Clock& clock_;
  uint64_t epoch_;
  std::mutex mu_;
  std::map<std::string, std::string> found_;  // guarded by mu_; zones of type full
  std::vector<std::string> warnings_;         // guarded by mu_
};

}  // namespace vorla

#endif  // VORLA_EDGEONE_H_
