// DNSPod: the client for DNSPod's legacy token API, as far as this program
// needs it: Record.List to read a zone's records, Record.Ddns to set an "A"
// record's value and Record.Modify to set an "AAAA" record's. Every request
// carries the login token; the latest successful Record.List reply of each
// zone is kept in a cache. The client keeps DNSPod's rules for API clients
// (see dnspod_rules.h): it sends nothing during a pause that an account
// refusal started, nor more than the hourly ceiling of requests.
//
// A DNSPod may be used from several threads at once: the cache and the
// rules are its shared state, and each read and each write of them is
// atomic.
#ifndef VORLA_DNSPOD_H_
#define VORLA_DNSPOD_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorla/clock.h"
#include "vorla/dnspod_rules.h"
#include "vorla/error.h"
#include "vorla/http.h"
#include "vorla/record_service.h"

namespace vorla {

// One record of a Record.List reply. The client reads id, value, name, line
// and type; the other fields are carried along.
struct RecordInfo {
  std::string id, ttl, value, enabled, status, updated_on, name, line, line_id, type,
      monitor_status, remark, use_aqb, mx;
};

struct ReplyStatus {
  std::string code;  // "1" means success
  std::string message;
  std::string created_at;
};

// The reply of Record.List.
struct RecordList {
  ReplyStatus status;
  std::vector<RecordInfo> records;
};

// The reply of Record.Ddns; only its status code is read.
struct DdnsReply {
  ReplyStatus status;
};

// True for a status code that refuses the account or the request rate
// rather than one record: -1 login failed, -2 API usage over its limit, -8
// too many failed logins, 83 account locked, 85 login from an unusual place
// refused, -99 API paused, 98 caller's address refused.
bool IsAccountRefusal(std::string_view code);

// Decode a reply body: one JSON document (white space around it allowed)
// whose top level is an object or null. Keys match fields exactly, else
// without regard to ASCII letter case; unknown keys are ignored; null leaves
// a field empty; a value of another JSON type than the field's fails.
// DecodeRecordList reads every field of RecordList, and fails on more than
// kMaxRecords records. DecodeDdnsReply reads status.code; status.message
// and status.created_at are read when they are text (for the log) and
// otherwise ignored, like every other key whatever its value.
std::pair<RecordList, Error> DecodeRecordList(std::string_view body);
std::pair<DdnsReply, Error> DecodeDdnsReply(std::string_view body);

// The record cache: zone name to the Record.List reply last stored for it.
class RecordCache {
 public:
  void Store(const std::string& domain, std::shared_ptr<const RecordList> list);
  // The entry for `domain`, or null.
  std::shared_ptr<const RecordList> Find(const std::string& domain) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const RecordList>> entries_;  // guarded by mu_
};

class DNSPod : public RecordService {
  std::unique_ptr<ApiRules> ownRules_;  // when not given one to share

 public:
  // `apiUrl` is the API's base URL, without trailing "/"; `http` and
  // `clock` must outlive the client, which keeps rules of its own.
  DNSPod(std::string loginToken, std::string apiUrl, HttpClient& http,
         Clock& clock = SystemClock());
  // The same with `rules` (which must outlive it) shared with other clients,
  // so that the hourly ceiling holds across them. The client belongs to the
  // rules' epoch at its making.
  DNSPod(std::string loginToken, std::string apiUrl, HttpClient& http, ApiRules& rules);

  // "<id>,<token>", set at creation.
  const std::string LoginToken;
  // Zone name to its latest successful Record.List reply.
  RecordCache RecordList;
  // The pause after account refusals and the hourly ceiling; every request
  // is admitted by them and every decoded reply's status shown to them.
  ApiRules& Rules;

  // A new form with the fields every request carries: login_token, format.
  Form publicRequest() const;

  // Fetches the zone's records with Record.List and, when the reply's status
  // code is "1", stores them in the cache. Errors: the HTTP client's, the
  // decoding's, or the reply's own status message (possibly empty).
  Error GetRecordList(const std::string& domain);

  // Makes the record of `type` ("A" or "AAAA") named `subDomain` in
  // `domain` hold `value`: FindRecord, then, unless that record already
  // holds the value, SetRecordValue. Errors: those two's. `*updated`, when
  // given, tells whether the update changed the record.
  Error SetDdnsRecord(const std::string& domain, const std::string& subDomain,
                      const std::string& value, bool* updated = nullptr,
                      const std::string& type = "A");

  // Fetches the zone's records (GetRecordList) and gives those of `type`
  // named `name` from the cache; one with an empty id is left out.
  std::pair<std::vector<DnsRecord>, Error> ListRecords(const std::string& zone,
                                                       const std::string& name,
                                                       const std::string& type) override;
  // The record of `type` named `name` in `zone`, as ChooseRecord picks it
  // without a line or remark: the only one, or the one on line "默认".
  // Errors: ListRecords', kRecordNotFound, and ChooseRecord's ambiguity.
  std::pair<DnsRecord, Error> FindRecord(const std::string& zone, const std::string& name,
                                         const std::string& type);
  // Record.Ddns for "A", Record.Modify (with the record's own type, line,
  // TTL and status) for any other type. Code 26 (the line is not one the
  // zone's plan offers) is "update record error: the zone's plan has no
  // line LINE".
  Error SetRecordValue(const DnsRecord& record, const std::string& value) override;

 private:
  DNSPod(std::string loginToken, const std::string& apiUrl, HttpClient& http,
         std::unique_ptr<ApiRules> ownRules, ApiRules* sharedRules);
  // Shows a decoded reply's status to the rules.
  void observe(const ReplyStatus& status);

  std::string listUrl_;
  std::string ddnsUrl_;
  std::string modifyUrl_;
  HttpClient& http_;
  uint64_t epoch_;
};

}  // namespace vorla

#endif  // VORLA_DNSPOD_H_
