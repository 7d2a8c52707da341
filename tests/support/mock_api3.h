// A mock of DNSPod's API 3.0 on the loopback test server: zones of records
// in memory, DescribeRecordList and ModifyDynamicDNS answered in the
// service's own style, successful updates applied, every request recorded.
//
// Every request is checked as the service checks it, and whatever a check
// finds is also kept as a problem for the test to see: the method and path,
// the headers (Content-Type, Host, X-TC-Action, X-TC-Version,
// X-TC-Timestamp), the timestamp against the service's clock (more than 5
// minutes off: AuthFailure.SignatureExpire, with the service's time in the
// Date header), the Authorization header and its signature, recomputed from
// the secret key with code of the mock's own (tc3_check.h), and each body
// field's JSON type and value.
#ifndef TESTS_SUPPORT_MOCK_API3_H_
#define TESTS_SUPPORT_MOCK_API3_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/mock_dnspod.h"

namespace testing_support {

class MockApi3 {
 public:
  // Serves over TLS unless `tls` is false; accepts one key pair.
  MockApi3(std::string secretId, std::string secretKey, bool tls = true);

  void AddRecord(const std::string& zone, MockRecord record);
  std::vector<MockRecord> Zone(const std::string& zone) const;
  // The service's clock runs this far ahead of the machine's.
  void SetClockOffset(std::chrono::seconds offset);
  // A hook asked for every request after its signature was found good: a
  // reply it returns is given instead of the mock's own.
  using Override = std::function<std::optional<HttpReply>(const HttpRequest&)>;
  void SetOverride(Override hook);

  std::string BaseUrl() const { return server_.Url(""); }
  const std::string& caFile() const { return server_.caFile(); }
  HttpServer& server() { return server_; }
  // The X-TC-Action of each recorded request, in order.
  std::vector<std::string> Actions() const;
  // What the checks found wrong in the requests so far, in order.
  std::vector<std::string> Problems() const;

 private:
  HttpReply handle(const HttpRequest& request);
  HttpReply describeRecordList(const nlohmann::json& body);
  HttpReply modifyDynamicDns(const nlohmann::json& body);
  // Records a problem and returns the service's error reply for it.
  HttpReply refuse(const std::string& code, const std::string& problem);

  std::string secretId_;
  std::string secretKey_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<MockRecord>> zones_;  // guarded by mu_
  std::chrono::seconds offset_{0};                        // guarded by mu_
  Override override_;                                     // guarded by mu_
  std::vector<std::string> problems_;                     // guarded by mu_
  HttpServer server_;
};

// The reply body the service gives for a failed request.
std::string Api3Failure(const std::string& code, const std::string& message);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_MOCK_API3_H_
