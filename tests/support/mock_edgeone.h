// A mock of Tencent EdgeOne's DNS API (service "teo", version 2022-09-01)
// on the loopback test server: zones of either access type with their
// records in memory; DescribeZones, DescribeDnsRecords, ModifyDnsRecords
// and CreateDnsRecord answered in the service's style, changes applied,
// every request recorded.
//
// Every request is checked as the service checks it, and whatever a check
// finds is kept as a problem for the test to see: the envelope and the
// signature as Tencent Cloud's gateway checks them (tc3_check.h), and each
// field against the contract docs/edgeone-api.md lists (api_contract.h),
// inside the structures too: an unknown name is UnknownParameter, a
// missing required one MissingParameter, a value of the wrong JSON type
// InvalidParameter. More than 20 requests of one action within a second
// are refused with RequestLimitExceeded, as the service does, and are a
// problem too. What the service does with a field ModifyDnsRecords leaves
// out is modelled at its worst: the record's TTL, weight and location go
// back to their defaults. A mock destroyed with problems nobody took fails
// the test.
#ifndef TESTS_SUPPORT_MOCK_EDGEONE_H_
#define TESTS_SUPPORT_MOCK_EDGEONE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace testing_support {

struct TeoMockRecord {
  std::string id;    // set by the mock when empty
  std::string name;  // in full: "home.example.org"
  std::string type;
  std::string content;
  std::string location = "Default";
  int64_t ttl = 300;
  int64_t weight = -1;
  std::string status = "enable";
};

class MockEdgeOne {
 public:
  // Serves over TLS unless `tls` is false; accepts one key pair.
  MockEdgeOne(std::string secretId, std::string secretKey, bool tls = true);
  ~MockEdgeOne();

  // A zone named `name` of access type `type` ("full": NS access, its DNS
  // served here; "partial": CNAME access); returns its id ("zone-...").
  std::string AddZone(const std::string& name, const std::string& type = "full");
  // Adds `record` to the zone `zoneId`; returns its id.
  std::string AddRecord(const std::string& zoneId, TeoMockRecord record);
  std::vector<TeoMockRecord> Records(const std::string& zoneId) const;

  // A hook asked for every request whose envelope and signature are good:
  // a reply it returns is given instead of the mock's own.
  using Override = std::function<std::optional<HttpReply>(const HttpRequest&)>;
  void SetOverride(Override hook);

  // The X-TC-Action of each request that reached the mock, in order.
  std::vector<std::string> Actions() const;
  // The most requests of one action the mock saw within any one second.
  size_t BusiestSecond() const;
  // What the checks found since the last call.
  std::vector<std::string> TakeProblems();

  std::string BaseUrl() const { return server_.Url(""); }
  const std::string& caFile() const { return server_.caFile(); }
  HttpServer& server() { return server_; }

 private:
  using Json = nlohmann::json;
  struct Zone {
    std::string name, type;
    std::vector<TeoMockRecord> records;
  };

  HttpReply handle(const HttpRequest& request);
  HttpReply refuse(const std::string& code, const std::string& problem);
  // The first field of `value` the contract of `structure` refuses, as the
  // service's reply; `path` names it for the message.
  std::optional<HttpReply> check(const std::string& structure, const Json& value,
                                 const std::string& path);
  HttpReply describeZones(const Json& body);
  HttpReply describeDnsRecords(const Json& body);
  HttpReply modifyDnsRecords(const Json& body);
  HttpReply createDnsRecord(const Json& body);

  const std::string secretId_, secretKey_;
  mutable std::mutex mu_;
  std::map<std::string, Zone> zones_;  // by id; guarded by mu_
  int nextId_ = 1;                     // guarded by mu_
  Override override_;                  // guarded by mu_
  std::vector<std::string> problems_;  // guarded by mu_
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> recent_;  // guarded
  size_t busiest_ = 0;                                                               // guarded
  HttpServer server_;  // last: stopped first
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_MOCK_EDGEONE_H_
