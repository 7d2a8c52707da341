// A mock of DNSPod's API 3.0 on the loopback test server: zones of records
// in memory, DescribeRecordList, ModifyDynamicDNS and CreateRecord answered
// in the service's own style, successful updates applied, every request
// recorded.
//
// Every request is checked as the service checks it, and whatever a check
// finds is also kept as a problem for the test to see: the method and path,
// the headers (Content-Type, Host, X-TC-Action, X-TC-Version,
// X-TC-Timestamp), the timestamp against the service's clock (more than 5
// minutes off: AuthFailure.SignatureExpire, with the service's time in the
// Date header), the Authorization header and its signature, recomputed from
// the secret key with code of the mock's own (tc3_check.h), and each body
// field against the published contract (api_contract.h): a name the action
// does not know is UnknownParameter, a missing required one
// MissingParameter, a value of the wrong JSON type InvalidParameter, as the
// service answers. A mock destroyed with problems nobody took fails the
// test.
#ifndef TESTS_SUPPORT_MOCK_API3_H_
#define TESTS_SUPPORT_MOCK_API3_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/api_contract.h"
#include "tests/support/http_server.h"
#include "tests/support/mock_dnspod.h"

namespace testing_support {

class MockApi3 {
 public:
  // Serves over TLS unless `tls` is false; accepts one key pair.
  MockApi3(std::string secretId, std::string secretKey, bool tls = true);
  ~MockApi3();

  void AddRecord(const std::string& zone, MockRecord record);
  // An empty zone: its domain exists, with no records.
  void AddZone(const std::string& zone);
  // The zone's plan offers only `lines` from now on (FreePlanLines until
  // then): a record created or updated on another line is refused with
  // InvalidParameter.RecordLineInvalid.
  void SetPlanLines(const std::string& zone, std::set<std::string> lines);
  // Deletes the zone's records of `name` and `type`, as a person would in
  // the console; returns how many there were.
  size_t DeleteRecords(const std::string& zone, const std::string& name, const std::string& type);
  // A record made by CreateRecord stays out of DescribeRecordList's replies
  // for this long after it was made (DNSPod's index delay).
  void SetListDelay(std::chrono::milliseconds delay);
  // The record `id` stays out of lists for `delay` from now.
  void HideRecord(const std::string& id, std::chrono::milliseconds delay);
  // The clock the list delays are measured on (the steady clock's now by
  // default), so that a test with a simulated clock can use it.
  void SetNow(std::function<std::chrono::steady_clock::time_point()> now);
  // Changes the contract this mock holds requests to, for one action's
  // field: as if the service had changed (nullopt: the name is unknown).
  void SetField(const std::string& action, const std::string& name,
                std::optional<ContractField> field);
  std::vector<MockRecord> Zone(const std::string& zone) const;
  // The service's clock runs this far ahead of the machine's.
  void SetClockOffset(std::chrono::seconds offset);
  // A hook asked for every request after its signature was found good: a
  // reply it returns is given instead of the mock's own.
  using Override = std::function<std::optional<HttpReply>(const HttpRequest&)>;
  void SetOverride(Override hook);
  // A hook that may change the mock's own reply after the request took
  // effect (a reply lost on the way back, say).
  using AfterHook = std::function<void(const HttpRequest&, HttpReply&)>;
  void SetAfter(AfterHook hook);

  std::string BaseUrl() const { return server_.Url(""); }
  const std::string& caFile() const { return server_.caFile(); }
  HttpServer& server() { return server_; }
  // The X-TC-Action of each recorded request, in order.
  std::vector<std::string> Actions() const;
  // What the checks found wrong in the requests so far, in order.
  std::vector<std::string> Problems() const;
  // The same, forgotten: a test that provoked them takes them.
  std::vector<std::string> TakeProblems();

 private:
  HttpReply handle(const HttpRequest& request);
  HttpReply describeRecordList(const nlohmann::json& body);
  HttpReply modifyDynamicDns(const nlohmann::json& body);
  HttpReply createRecord(const nlohmann::json& body);
  // The contract's refusal of `body` for `action`, if any.
  std::optional<HttpReply> checkFields(const std::string& action, const nlohmann::json& body);
  // The list delays' clock (SetNow's, else the steady clock); under mu_.
  std::chrono::steady_clock::time_point nowLocked() const;
  // The id of `line` when `zone`'s plan offers it; under mu_.
  std::optional<std::string> lineId(const std::string& zone, const std::string& line) const;
  // Records a problem and returns the service's error reply for it.
  HttpReply refuse(const std::string& code, const std::string& problem);

  std::string secretId_;
  std::string secretKey_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<MockRecord>> zones_;  // guarded by mu_
  std::map<std::string, std::set<std::string>> plans_;    // guarded by mu_; narrowed ones
  // When each record made by CreateRecord becomes visible, by id.
  std::map<std::string, std::chrono::steady_clock::time_point> visibleAt_;  // guarded by mu_
  std::chrono::milliseconds listDelay_{0};                                  // guarded by mu_
  std::function<std::chrono::steady_clock::time_point()> now_;              // guarded by mu_
  std::map<std::string, std::map<std::string, ContractField>> contract_;    // guarded by mu_
  int nextId_ = 90001;                                                      // guarded by mu_
  std::chrono::seconds offset_{0};                                          // guarded by mu_
  Override override_;                                                       // guarded by mu_
  AfterHook after_;                                                         // guarded by mu_
  std::vector<std::string> problems_;                                       // guarded by mu_
  HttpServer server_;
};

// The reply body the service gives for a failed request.
std::string Api3Failure(const std::string& code, const std::string& message);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_MOCK_API3_H_
