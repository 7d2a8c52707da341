// A mock of DNSPod's API on the loopback test server: zones of records in
// memory, Record.List, Record.Ddns ("A" records) and Record.Modify ("AAAA"
// records; every field checked against the record, and an optional status
// that, as at DNSPod, enables the record when left out) answered in the
// service's own style, successful updates applied to the zone, and every
// request recorded. A form field that DNSPod's reference does not list for
// the method (api_contract.h) is kept as a problem (the service would ignore
// it silently); a mock destroyed with problems nobody took fails the test.
#ifndef TESTS_SUPPORT_MOCK_DNSPOD_H_
#define TESTS_SUPPORT_MOCK_DNSPOD_H_

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace testing_support {

struct MockRecord {
  std::string id;
  std::string name;
  std::string type = "A";
  std::string value;
  std::string line = "默认";
  std::string enabled = "1";
  std::string ttl = "600";
  std::string lineId = "0";
  std::string remark = std::string();
};

// The lines a zone's plan offers, by name, with the ids the service lists
// them with; the free plan's, unless a test narrows them (SetPlanLines).
const std::map<std::string, std::string>& FreePlanLines();

class MockDnspod {
 public:
  // Serves over TLS unless `tls` is false; accepts `loginToken` only.
  // With `issuer`, the TLS certificate is signed by that test CA (see
  // TestCaFile) instead of being its own anchor.
  explicit MockDnspod(std::string loginToken, bool tls = true, const std::string& issuer = "");
  ~MockDnspod();

  void AddRecord(const std::string& zone, MockRecord record);
  // Changes a record's value as a person would in the console.
  void SetValue(const std::string& zone, const std::string& id, const std::string& value);
  // The zone's plan offers only `lines` from now on (a downgraded plan):
  // an update on another line is refused with code 26, "记录线路错误".
  void SetPlanLines(const std::string& zone, std::set<std::string> lines);
  // The zone's records as they are now; empty for an unknown zone.
  std::vector<MockRecord> Zone(const std::string& zone) const;

  // A hook asked first for every request: a reply it returns is given
  // instead of the mock's own (refusals, stalls, garbage, ...).
  using Override = std::function<std::optional<HttpReply>(const HttpRequest&)>;
  void SetOverride(Override hook);

  std::string BaseUrl() const { return server_.Url(""); }
  const std::string& caFile() const { return server_.caFile(); }
  HttpServer& server() { return server_; }
  // The recorded requests' paths, in order ("/Record.List", ...).
  std::vector<std::string> Paths() const;
  // The fields sent that the reference does not list, forgotten.
  std::vector<std::string> TakeProblems();

 private:
  HttpReply handle(const HttpRequest& request);
  HttpReply recordList(const std::map<std::string, std::string>& form);
  HttpReply recordDdns(const std::map<std::string, std::string>& form);
  HttpReply recordModify(const std::map<std::string, std::string>& form);
  // Whether `zone`'s plan offers `line`; under mu_.
  bool offered(const std::string& zone, const std::string& line) const;

  std::string loginToken_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<MockRecord>> zones_;  // guarded by mu_
  std::map<std::string, std::set<std::string>> plans_;    // guarded by mu_; narrowed ones
  Override override_;                                     // guarded by mu_
  std::vector<std::string> problems_;                     // guarded by mu_
  HttpServer server_;
};

// The reply body the service gives for a failed request.
std::string DnspodFailure(const std::string& code, const std::string& message);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_MOCK_DNSPOD_H_
