/*
 * Answers DNSPod's older form-based API from zones held in memory. handle gives the override hook
 * the first say, notes form fields that the contract does not list, checks the login token and
 * passes the form to the method for the path. Those methods hold mu_ for their whole run, find the
 * zone and the record, and report the outcome as a code in the reply's "status" object, "1" being
 * success. Noted fields do not change a reply; the destructor fails the test over those nobody
 * took.
 */
#include "tests/support/mock_dnspod.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "tests/support/api_contract.h"
#include "vorla/address.h"

namespace testing_support {
namespace {

using Json = nlohmann::json;

// The time is a constant, so equal outcomes give equal text.
Json status(const std::string& code, const std::string& message) {
  return {{"code", code}, {"message", message}, {"created_at", "2026-12-15 12:00:00"}};
}

// A form field, or "" when the request left it out (the service then
// refuses the request as it would refuse a wrong value).
std::string field(const std::map<std::string, std::string>& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

HttpReply jsonReply(const Json& body) {
  HttpReply reply = HttpReply::Text(body.dump());
  reply.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  return reply;
}

}  // namespace

// Builds only the body, in the shape that the handlers use for their own failures.
std::string DnspodFailure(const std::string& code, const std::string& message) {
  return Json{{"status", status(code, message)}}.dump();
}

MockDnspod::MockDnspod(std::string loginToken, bool tls, const std::string& issuer)
    : loginToken_(std::move(loginToken)),
      server_([this](const HttpRequest& r) { return handle(r); },
              [&] {
                // The options are filled in a lambda called on the spot, because server_ is built
                // in the initializer list, where no statements can stand.
                testing_support::HttpServerOptions options;
                options.tls = tls;
                options.issuer = issuer;
                return options;
              }()) {}

// Takes the problems rather than copying them. ADD_FAILURE marks the test as failed without ending
// it, so destruction goes on.
MockDnspod::~MockDnspod() {
  std::vector<std::string> problems = TakeProblems();
  if (problems.empty()) return;
  std::string all;
  for (const std::string& p : problems) all += "\n  " + p;
  ADD_FAILURE() << "fields DNSPod's reference does not list:" << all;
}

std::vector<std::string> MockDnspod::TakeProblems() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(problems_, {});
}

void MockDnspod::AddRecord(const std::string& zone, MockRecord record) {
  std::lock_guard<std::mutex> lock(mu_);
  zones_[zone].push_back(std::move(record));
}

// Maps each line's name to its id. MockApi3 reads it too, so a change here alters which lines both
// mocks accept. The table is a function-local static, built once even when several server threads
// ask first.
const std::map<std::string, std::string>& FreePlanLines() {
  static const std::map<std::string, std::string> lines = {
      {"默认", "0"},    {"电信", "10=0"}, {"联通", "10=1"},     {"教育网", "10=2"},
      {"移动", "10=3"}, {"境外", "3=0"},  {"搜索引擎", "80=0"},
  };
  return lines;
}

// Replaces the set for the zone. Since offered then looks at this set alone, it may also hold
// names that FreePlanLines lacks.
void MockDnspod::SetPlanLines(const std::string& zone, std::set<std::string> lines) {
  std::lock_guard<std::mutex> lock(mu_);
  plans_[zone] = std::move(lines);
}

// Writes the value without the checks of an update request, so it can hold anything. An id that is
// not in the zone changes nothing.
void MockDnspod::SetValue(const std::string& zone, const std::string& id,
                          const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  for (MockRecord& r : zones_[zone]) {
    if (r.id == id) r.value = value;
  }
}

std::vector<MockRecord> MockDnspod::Zone(const std::string& zone) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = zones_.find(zone);
  return it == zones_.end() ? std::vector<MockRecord>() : it->second;
}

void MockDnspod::SetOverride(Override hook) {
  std::lock_guard<std::mutex> lock(mu_);
  override_ = std::move(hook);
}

std::vector<std::string> MockDnspod::Paths() const {
  std::vector<std::string> paths;
  for (const HttpRequest& r : server_.Requests()) paths.push_back(r.Path());
  return paths;
}

HttpReply MockDnspod::handle(const HttpRequest& request) {
  Override hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = override_;
  }
  // Comes before every check, so a hook sees requests with a bad token or method too, and a
  // request it answers leaves no problem behind.
  if (hook) {
    if (std::optional<HttpReply> reply = hook(request)) return *reply;
  }
  std::map<std::string, std::string> form = request.Form();
  if (request.method != "POST") return jsonReply({{"status", status("-99", "Use POST")}});
  const auto& methods = DnspodContract().legacy;
  // The contract's keys have no leading slash: "/Record.List" is looked up as "Record.List". A
  // path it does not know skips the field check and ends in the 404 below.
  auto method = methods.find(request.Path().substr(1));
  if (method != methods.end()) {
    // This lock ends with the block, which it must, because the record methods lock mu_ again.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [key, value] : form) {
      // Only noted: the request goes on and is answered as if the field were absent. As this
      // precedes the token check, a request with a wrong token has its fields noted as well.
      if (!method->second.count(key)) problems_.push_back(method->first + " field " + key);
    }
  }
  if (field(form, "login_token") != loginToken_) {
    return jsonReply({{"status", status("-1", "Login failed, please check your login_token")}});
  }
  if (request.Path() == "/Record.List") return recordList(form);
  if (request.Path() == "/Record.Ddns") return recordDdns(form);
  if (request.Path() == "/Record.Modify") return recordModify(form);
  return HttpReply::Text("404 page not found", 404);
}

// The caller must hold mu_. A zone with a plan of its own is judged by that alone, others by
// FreePlanLines.
bool MockDnspod::offered(const std::string& zone, const std::string& line) const {
  auto plan = plans_.find(zone);
  if (plan != plans_.end()) return plan->second.count(line) > 0;
  return FreePlanLines().count(line) > 0;
}

// Lists the whole zone without filters and gives ids and TTLs as the strings they are stored as. A
// zone without records is a success with an empty list, where MockApi3 answers with an error.
HttpReply MockDnspod::recordList(const std::map<std::string, std::string>& form) {
  std::lock_guard<std::mutex> lock(mu_);
  auto zone = zones_.find(field(form, "domain"));
  if (zone == zones_.end()) return jsonReply({{"status", status("6", "Domain id invalid")}});
  Json records = Json::array();
  for (const MockRecord& r : zone->second) {
    records.push_back({{"id", r.id},
                       {"ttl", r.ttl},
                       {"value", r.value},
                       {"enabled", r.enabled},
                       {"status", r.enabled == "1" ? "enable" : "disable"},
                       {"updated_on", "2026-12-01 10:00:00"},
                       {"name", r.name},
                       {"line", r.line},
                       {"line_id", r.lineId},
                       {"type", r.type},
                       {"weight", nullptr},
                       {"monitor_status", ""},
                       {"remark", r.remark},
                       {"use_aqb", "no"},
                       {"mx", "0"}});
  }
  return jsonReply(
      {{"status", status("1", "Action completed successful")},
       {"domain", {{"id", "1"}, {"name", field(form, "domain")}, {"grade", "DP_Free"}}},
       {"info", {{"sub_domains", std::to_string(records.size())}}},
       {"records", records}});
}

// Takes IPv4 values only, whatever the record's type. Unlike recordModify it does not compare the
// name but overwrites it: a request for "www" that leaves out sub_domain renames the record to
// "@", which a test can see through Zone.
HttpReply MockDnspod::recordDdns(const std::map<std::string, std::string>& form) {
  std::lock_guard<std::mutex> lock(mu_);
  auto zone = zones_.find(field(form, "domain"));
  if (zone == zones_.end()) return jsonReply({{"status", status("6", "Domain id invalid")}});
  for (MockRecord& r : zone->second) {
    if (r.id != field(form, "record_id")) continue;
    // The line has to be offered and also be the record's own, so this call cannot move a record
    // to another line, and a narrowed plan blocks updates on a dropped one.
    if (!offered(field(form, "domain"), field(form, "record_line")) ||
        field(form, "record_line") != r.line) {
      return jsonReply({{"status", status("26", "记录线路错误")}});
    }
    std::string value = field(form, "value");
    std::optional<vorla::IpBytes> ip = vorla::ParseIp(value);
    if (!ip || !vorla::IsIpv4(*ip)) {
      return jsonReply({{"status", status("17", "Record value invalid")}});
    }
    r.value = value;
    std::string subDomain = field(form, "sub_domain");
    r.name = subDomain.empty() ? "@" : subDomain;  // the service's default
    return jsonReply({{"status", status("1", "Action completed successful")},
                      {"record", {{"id", r.id}, {"name", r.name}, {"value", r.value}}}});
  }
  return jsonReply({{"status", status("8", "Record id invalid")}});
}

// Compares name, type, line and TTL with the stored record, then tests status and value; the first
// mismatch decides the code. Nothing is written until all have passed, so a refused request leaves
// the record whole.
HttpReply MockDnspod::recordModify(const std::map<std::string, std::string>& form) {
  std::lock_guard<std::mutex> lock(mu_);
  auto zone = zones_.find(field(form, "domain"));
  if (zone == zones_.end()) return jsonReply({{"status", status("6", "Domain id invalid")}});
  for (MockRecord& r : zone->second) {
    if (r.id != field(form, "record_id")) continue;
    // There is no default here: a missing sub_domain reads as "" and differs from "@", so it is
    // refused even for the apex.
    if (field(form, "sub_domain") != r.name) {
      return jsonReply({{"status", status("22", "子域名不合法")}});
    }
    if (field(form, "record_type") != r.type) {
      return jsonReply({{"status", status("27", "记录类型错误")}});
    }
    if (!offered(field(form, "domain"), field(form, "record_line")) ||
        field(form, "record_line") != r.line) {
      return jsonReply({{"status", status("26", "记录线路错误")}});
    }
    // Compared as text and without a default, so a request that leaves out ttl is refused too.
    if (field(form, "ttl") != r.ttl) return jsonReply({{"status", status("23", "TTL invalid")}});
    // Optional; left out, the record is enabled.
    std::string enable = form.count("status") ? field(form, "status") : "enable";
    if (enable != "enable" && enable != "disable") {
      return jsonReply({{"status", status("2", "Record status invalid")}});
    }
    std::string value = field(form, "value");
    std::optional<vorla::IpBytes> ip = vorla::ParseIp(value);
    // An A record needs IPv4 and any other type needs an address that is not: IPv4 for an AAAA
    // record compares true with false and is refused.
    if (!ip || vorla::IsIpv4(*ip) != (r.type == "A")) {
      return jsonReply({{"status", status("17", "Record value invalid")}});
    }
    r.value = value;
    // Stored as the single character "1" or "0", the form that recordList turns back into "enable"
    // or "disable". A request without status therefore switches a disabled record on again.
    r.enabled.assign(1, enable == "enable" ? '1' : '0');
    return jsonReply({{"status", status("1", "Action completed successful")},
                      {"record", {{"id", r.id}, {"name", r.name}, {"value", r.value}}}});
  }
  // Reached only when no record of the zone has the requested id, which includes a request without
  // record_id.
  return jsonReply({{"status", status("8", "Record id invalid")}});
}

}  // namespace testing_support
