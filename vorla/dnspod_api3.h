// DNSPodApi3: the client for DNSPod through Tencent Cloud API 3.0 (service
// "dnspod", version 2021-03-23), as far as this program needs it:
// DescribeRecordList, filtered by name and type, to find a record, and
// ModifyDynamicDNS to set its value. Each call is a JSON POST to "/" of the
// API URL, signed with TC3-HMAC-SHA256 (api3_request.h); the secret key
// never leaves the process, only signatures made with it.
//
// Field names, their types and the reply codes acted on are Tencent's, as
// docs/dnspod-api.md lists them with their sources. Errors come back as HTTP
// 200 with {"Response": {"Error": {"Code", "Message"}, "RequestId"}}. Codes
// that refuse the key, the account or the rate pause the API through the
// shared ApiRules, as the legacy client's do; codes that refuse one domain
// to this key fail that record only. A timestamp DNSPod finds
// more than 5 minutes off (AuthFailure.SignatureExpire: a router without a
// real-time clock, NTP not yet synchronised) is put right: the client
// learns DNSPod's time from the reply's Date header, signs with it from
// then on and resends that request once.
#ifndef VORLA_DNSPOD_API3_H_
#define VORLA_DNSPOD_API3_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorla/api3_request.h"
#include "vorla/clock.h"
#include "vorla/dnspod_rules.h"
#include "vorla/error.h"
#include "vorla/http.h"
#include "vorla/record_service.h"

namespace vorla {

inline constexpr char kApi3Version[] = "2021-03-23";

// One record of a DescribeRecordList reply.
struct Api3Record {
  uint64_t RecordId = 0;
  std::string Name, Type, Value, Line, LineId;
  uint64_t TTL = 0;
  std::string Status;  // "ENABLE" or "DISABLE"
  std::string Remark;
};

// A reply's Response: its Error (empty Code: none), its RequestId, for
// DescribeRecordList its RecordList, and for CreateRecord its RecordId.
struct Api3Reply {
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string RequestId;
  std::vector<Api3Record> RecordList;
  uint64_t RecordId = 0;
};

// Decodes a reply body: one JSON document whose top level is an object
// holding the object Response. Of Response, Error.Code, Error.Message and
// RequestId (text), RecordId (a whole number from 0) and RecordList (an
// array of at most kMaxRecords objects) are read;
// of each record RecordId and TTL (whole numbers from 0), Name, Type,
// Value, Line, LineId and Status (text). Other keys are ignored, a null
// leaves a field empty, and a value of another type fails the decoding.
std::pair<Api3Reply, Error> DecodeApi3Reply(std::string_view body);

// True for a code that refuses one domain (or a record of it) to this key
// or account rather than the key itself: AuthFailure.UnauthorizedOperation,
// UnauthorizedOperation*, OperationDenied*, FailedOperation.NotDomainOwner,
// FailedOperation.DomainIsLocked, FailedOperation.DomainIsSpam,
// InvalidParameterValue.DomainNotExists, InvalidParameter.DomainInvalid.
bool IsDomainRefusal(std::string_view code);

// What kind of answer an error code is: the key refused (every other
// AuthFailure.* but AuthFailure.SignatureExpire, FailedOperation.LoginFailed,
// FailedOperation.LoginAreaNotAllowed), the account or the rate refused
// (LimitExceeded.FailedLoginLimitExceeded, InvalidParameter.AccountIsBanned,
// RequestLimitExceeded*, FailedOperation.FrequencyLimit), or anything else,
// a domain refusal included (one record's failure: no pause).
ReplyKind Api3ErrorKind(std::string_view code);

// The reason a record failed with `reply`'s error, for the status line and
// the failed event: "CODE: MESSAGE (RequestId ID)", and for a domain refusal
// "CODE (this key may not change ZONE): MESSAGE (RequestId ID)"; sanitised.
// InvalidParameter.RecordLineInvalid of a request for a record on `line`
// says "(the zone's plan has no line LINE)" after the code.
std::string Api3FailureReason(const Api3Reply& reply, const std::string& zone,
                              const std::string& line = std::string());

class DNSPodApi3 : public RecordService {
 public:
  // `apiUrl` is the API's base URL (its path empty or "/"); `http`, `rules`,
  // `serverClock` and `clock` must outlive the client, which belongs to the
  // rules' epoch at its making.
  DNSPodApi3(std::string secretId, std::string secretKey, const std::string& apiUrl,
             HttpClient& http, ApiRules& rules, ServerClock& serverClock,
             Clock& clock = SystemClock());

  // DescribeRecordList with Domain, Subdomain and RecordType: the records
  // whose Name and Type match. ResourceNotFound.NoDataOfRecord is none.
  std::pair<std::vector<DnsRecord>, Error> ListRecords(const std::string& zone,
                                                       const std::string& name,
                                                       const std::string& type) override;
  // ModifyDynamicDNS with the record's id, name, line, line id and TTL (Ttl).
  Error SetRecordValue(const DnsRecord& record, const std::string& value) override;
  // CreateRecord with Domain, SubDomain, RecordType, RecordLine (the
  // record's line, "默认" when empty), RecordLineId "0" for "默认" only (the
  // ids of other lines are the service's to know), Remark when not empty,
  // and Value; InvalidParameter.DomainRecordExist is kExists, any other
  // code kRefused, a request the rules held back kNotSent, no decoded reply
  // to a sent request kUnknown.
  CreateResult CreateRecord(const DnsRecord& wanted) override;
  // "本机时钟与DNSPod相差N秒，已按DNSPod的时间签名" once per newly learned offset.
  std::vector<std::string> TakeWarnings() override;

 private:
  // Signs and sends one call of `action` (about `zone`), resending it once
  // with DNSPod's time when the timestamp was refused; decodes the reply
  // and shows it to the rules. A reply that carries an error code comes
  // back with Api3FailureReason's error, NoDataOfRecord's as
  // kRecordNotFound; the reply is returned with its error either way.
  // `*sent`, when given, tells whether a request left (the rules admitted
  // one).
  std::pair<Api3Reply, Error> call(const char* action, const std::string& zone,
                                   const std::string& body, bool* sent = nullptr);

  const std::string secretId_;
  const std::string secretKey_;
  const Api3Endpoint endpoint_;
  HttpClient& http_;
  ApiRules& rules_;
  ServerClock& serverClock_;
  Clock& clock_;
  uint64_t epoch_;
  std::mutex mu_;
  std::vector<std::string> warnings_;  // guarded by mu_
};

}  // namespace vorla

#endif  // VORLA_DNSPOD_API3_H_
