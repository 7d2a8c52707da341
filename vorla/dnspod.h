// DNSPod: the client for DNSPod's HTTP API, as far as this program needs it:
// Record.List to read a zone's records, Record.Ddns to set an "A" record's
// value and Record.Modify to set an "AAAA" record's. Every request carries
// the login token; the latest successful Record.List reply of each zone is
// kept in a cache. The client keeps DNSPod's rules for API clients (see
// dnspod_rules.h): it sends nothing during a pause that an account refusal
// started, nor more than the hourly ceiling of requests.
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

// The most records a Record.List reply may hold (DNSPod pages at 3,000);
// one with more fails decoding, so that no reply within the size bound can
// take an unbounded share of memory.
inline constexpr size_t kMaxRecords = 10000;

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

class DNSPod {
  std::unique_ptr<ApiRules> ownRules_;  // when not given one to share

 public:
  // `apiUrl` is the API's base URL, without trailing "/"; `http` and
  // `clock` must outlive the client, which keeps rules of its own.
  DNSPod(std::string loginToken, std::string apiUrl, HttpClient& http,
         Clock& clock = SystemClock());
  // The same with `rules` (which must outlive it) shared with other clients,
  // so that the hourly ceiling holds across them.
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

  // Makes the first record of `type` ("A" or "AAAA") named `subDomain` in
  // `domain` hold `value`: fetches the zone's records and, unless that
  // record already holds the value, sends Record.Ddns for "A" or
  // Record.Modify (with the record's own line and TTL) for "AAAA". Errors:
  // those of GetRecordList, "record not found", the HTTP client's and
  // decoding's for the update, "update record error" when it is refused,
  // and the rules' refusals ("API paused", "API request ceiling reached").
  // `*updated`, when given, tells whether the update changed the record.
  Error SetDdnsRecord(const std::string& domain, const std::string& subDomain,
                      const std::string& value, bool* updated = nullptr,
                      const std::string& type = "A");

 private:
  DNSPod(std::string loginToken, const std::string& apiUrl, HttpClient& http,
         std::unique_ptr<ApiRules> ownRules, ApiRules* sharedRules);

  std::string listUrl_;
  std::string ddnsUrl_;
  std::string modifyUrl_;
  HttpClient& http_;
};

}  // namespace vorla

#endif  // VORLA_DNSPOD_H_
