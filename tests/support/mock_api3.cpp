/*
 * Answers signed JSON API requests from zones of records held in memory. The loopback server calls
 * the private handler, which checks the action name, the signed envelope and the body fields
 * before one of three action methods reads or changes a zone. Tests seed zones, clocks, plans and
 * hooks through setters that take the same mutex as the handler, so they can be changed while the
 * server runs. Complaints gathered along the way stay in a list, and any left at destruction fail
 * the test.
 */
#include "tests/support/mock_api3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <utility>

#include "tests/support/tc3_check.h"
#include "vorla/address.h"

namespace testing_support {
namespace {

using Json = nlohmann::json;

// The counter is shared by the mocks of one process, and being atomic it gives concurrent requests
// distinct ids. The first call ends in "-000000000001"; 24 prefix characters, 12 digits and the
// terminator take 37 of the 40 bytes.
std::string requestId() {
  static std::atomic<int> next{1};
  char id[40];
  std::snprintf(id, sizeof id, "5b2a9b53-0c1f-4d6e-9a1b-%012d", next++);
  return id;
}

// Takes the reply by value so that RequestId is added to a copy. An error built directly with this
// is not recorded as a problem, unlike one made by refuse(); a missing zone, an empty list and a
// duplicate record are answered this way.
HttpReply jsonReply(Json response) {
  response["RequestId"] = requestId();
  HttpReply reply = HttpReply::Text(Json{{"Response", response}}.dump());
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

// The service's refusal of a line the zone's plan does not offer.
HttpReply lineInvalid() {
  return jsonReply(
      {{"Error", {{"Code", "InvalidParameter.RecordLineInvalid"}, {"Message", "记录线路错误。"}}}});
}

// The parser stores non-negative integers as unsigned; the second half covers signed values. 600
// passes, while -1 and 1.5 do not.
bool isWhole(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v >= 0); }

}  // namespace

// Builds only the body text and touches no mock state, so a hook that returns it adds no problem.
std::string Api3Failure(const std::string& code, const std::string& message) {
  return Json{
      {"Response", {{"Error", {{"Code", code}, {"Message", message}}}, {"RequestId", requestId()}}}}
      .dump();
}

// The handler captures `this` and can run as soon as the server listens, so server_ must stay the
// last member: it is then constructed after the state that handle() uses and destroyed before it.
MockApi3::MockApi3(std::string secretId, std::string secretKey, bool tls)
    : secretId_(std::move(secretId)),
      secretKey_(std::move(secretKey)),
      contract_(DnspodContract().api3),
      server_([this](const HttpRequest& r) { return handle(r); }, tls) {}

// ADD_FAILURE is non-fatal and is raised wherever the mock is destroyed, so the mock should end
// within the test it belongs to.
MockApi3::~MockApi3() {
  std::vector<std::string> problems = Problems();
  if (problems.empty()) return;
  std::string all;
  for (const std::string& p : problems) all += "\n  " + p;
  ADD_FAILURE() << "requests the service refuses:" << all;
}

void MockApi3::AddZone(const std::string& zone) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] creates the entry when absent and leaves an existing zone's records as they are.
  zones_[zone];
}

size_t MockApi3::DeleteRecords(const std::string& zone, const std::string& name,
                               const std::string& type) {
  std::lock_guard<std::mutex> lock(mu_);
  // Also creates an unknown zone: the call then returns 0, and later lists report no records
  // instead of a missing domain.
  std::vector<MockRecord>& records = zones_[zone];
  size_t before = records.size();
  std::erase_if(records, [&](const MockRecord& r) { return r.name == name && r.type == type; });
  return before - records.size();
}

void MockApi3::SetListDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  // Affects only records created afterwards, since createRecord() stores a fixed visibility time
  // for each one.
  listDelay_ = delay;
}

void MockApi3::SetAfter(AfterHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  after_ = std::move(hook);
}

void MockApi3::HideRecord(const std::string& id, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces the time createRecord() stored, so this can also shorten a wait. The id is not
  // checked against the zones.
  visibleAt_[id] = nowLocked() + delay;
}

void MockApi3::SetNow(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Visibility times already stored are not converted, so install a simulated clock before
  // creating or hiding records. The function is called with mu_ held and must not call back into
  // the mock's locking methods.
  now_ = std::move(now);
}

std::chrono::steady_clock::time_point MockApi3::nowLocked() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void MockApi3::SetField(const std::string& action, const std::string& name,
                        std::optional<ContractField> field) {
  std::lock_guard<std::mutex> lock(mu_);
  if (field) {
    contract_[action][name] = *field;
  } else {
    contract_[action].erase(name);
  }
}

std::vector<std::string> MockApi3::TakeProblems() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(problems_, {});
}

void MockApi3::AddRecord(const std::string& zone, MockRecord record) {
  std::lock_guard<std::mutex> lock(mu_);
  // The id and ttl must be decimal text, because listing passes both to std::stoull, which throws
  // on anything else. Ids should be unique: an update stops at the first match, and visibility
  // times are keyed by id alone.
  zones_[zone].push_back(std::move(record));
}

std::vector<MockRecord> MockApi3::Zone(const std::string& zone) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = zones_.find(zone);
  return it == zones_.end() ? std::vector<MockRecord>() : it->second;
}

void MockApi3::SetClockOffset(std::chrono::seconds offset) {
  std::lock_guard<std::mutex> lock(mu_);
  offset_ = offset;
}

void MockApi3::SetOverride(Override hook) {
  std::lock_guard<std::mutex> lock(mu_);
  override_ = std::move(hook);
}

std::vector<std::string> MockApi3::Actions() const {
  std::vector<std::string> actions;
  // Read from the server's own log, so refused requests appear too; one without the header adds an
  // empty string.
  for (const HttpRequest& r : server_.Requests()) actions.push_back(r.Header("X-TC-Action"));
  return actions;
}

std::vector<std::string> MockApi3::Problems() const {
  std::lock_guard<std::mutex> lock(mu_);
  return problems_;
}

HttpReply MockApi3::refuse(const std::string& code, const std::string& problem) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    problems_.push_back(problem);
  }
  return jsonReply({{"Error", {{"Code", code}, {"Message", problem}}}});
}

HttpReply MockApi3::handle(const HttpRequest& request) {
  std::time_t now;
  Override hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    now = std::time(nullptr) + offset_.count();
    // The hook is copied under the lock and called after it is released, so it may itself use the
    // mock's locking methods, for instance to add a record.
    hook = override_;
  }
  if (request.method != "POST" || request.target != "/") {
    return refuse("InvalidParameter", request.method + " " + request.target + ", not POST /");
  }
  std::string action = request.Header("X-TC-Action");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!contract_.count(action)) {
      problems_.push_back("action " + action);
      return jsonReply({{"Error",
                         {{"Code", "InvalidAction"},
                          {"Message", "The action `" + action + "` is not found."}}}});
    }
  }
  if (std::optional<Tc3Refusal> refusal = CheckTc3Envelope(
          request, "dnspod", "2021-03-23", secretId_, secretKey_, now, server_.port())) {
    // A refusal not marked as a problem is answered without being recorded, so it does not fail
    // the test.
    if (!refusal->problem) {
      HttpReply reply =
          jsonReply({{"Error", {{"Code", refusal->code}, {"Message", refusal->message}}}});
      if (!refusal->date.empty()) reply.headers.emplace_back("Date", refusal->date);
      return reply;
    }
    return refuse(refusal->code, refusal->message);
  }
  if (hook) {
    // Runs before the body is parsed, so a hook also sees malformed bodies, and its reply skips
    // the field checks, the action and the after hook.
    if (std::optional<HttpReply> reply = hook(request)) return *reply;
  }
  // With exceptions off, bad JSON yields a discarded value, which is not an object, so it takes
  // the same path as an array or a bare number.
  Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return refuse("InvalidParameter", "body " + request.body);
  if (std::optional<HttpReply> refused = checkFields(action, body)) return *refused;
  // Whatever is neither of the first two names is handled as CreateRecord. The contract lookup
  // above is what limits the names that get here, so a new action in the contract needs its own
  // branch.
  HttpReply reply = action == "DescribeRecordList" ? describeRecordList(body)
                    : action == "ModifyDynamicDNS" ? modifyDynamicDns(body)
                                                   : createRecord(body);
  // Read after the action has run, so the hook sees a reply whose effect is already in the zone.
  // It also gets the action methods' error replies, but not refusals returned earlier.
  AfterHook after;
  {
    std::lock_guard<std::mutex> lock(mu_);
    after = after_;
  }
  if (after) after(request, reply);
  return reply;
}

std::optional<HttpReply> MockApi3::checkFields(const std::string& action, const Json& body) {
  std::map<std::string, ContractField> fields;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A copy, so the checks below run without the lock and a concurrent SetField() cannot disturb
    // the iteration.
    fields = contract_[action];
  }
  for (const auto& [key, value] : body.items()) {
    auto field = fields.find(key);
    if (field == fields.end()) {
      return refuse("UnknownParameter", "The parameter `" + key + "` is not recognized.");
    }
    // A contract type other than "integer" is treated as a string. For an integer field 600
    // passes, while "600" and 600.0 are refused; negative numbers pass here and are left to the
    // action.
    bool typed = field->second.type == "integer" ? value.is_number_integer() : value.is_string();
    if (!typed) {
      return refuse("InvalidParameter", "The value type of parameter `" + key + "` is not valid.");
    }
  }
  // Reached only when the fields present are known and well typed, so a body with both an unknown
  // and a missing field is answered for the unknown one.
  for (const auto& [name, field] : fields) {
    if (field.required && !body.contains(name)) {
      return refuse("MissingParameter",
                    "The request is missing a required parameter `" + name + "`.");
    }
  }
  return std::nullopt;
}

void MockApi3::SetPlanLines(const std::string& zone, std::set<std::string> lines) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces the earlier set whole; an empty set means that no line is offered.
  plans_[zone] = std::move(lines);
}

std::optional<std::string> MockApi3::lineId(const std::string& zone,
                                            const std::string& line) const {
  auto plan = plans_.find(zone);
  if (plan != plans_.end() && !plan->second.count(line)) return std::nullopt;
  // The id comes from the free plan's table even for a narrowed plan, so a line named in
  // SetPlanLines() but absent from that table is still not offered.
  auto known = FreePlanLines().find(line);
  if (known == FreePlanLines().end()) return std::nullopt;
  return known->second;
}

HttpReply MockApi3::describeRecordList(const Json& body) {
  std::lock_guard<std::mutex> lock(mu_);
  auto zone = zones_.find(body["Domain"]);
  if (zone == zones_.end()) {
    return jsonReply({{"Error",
                       {{"Code", "InvalidParameterValue.DomainNotExists"},
                        {"Message", "当前域名有误，请返回重新操作。"}}}});
  }
  // Read once, so that one list judges its records against the same instant.
  auto now = nowLocked();
  Json records = Json::array();
  for (const MockRecord& r : zone->second) {
    // The key here is "Subdomain", while the update and create actions read "SubDomain". An absent
    // filter matches all records.
    if (body.contains("Subdomain") && body["Subdomain"] != r.name) continue;
    if (body.contains("RecordType") && body["RecordType"] != r.type) continue;
    auto visible = visibleAt_.find(r.id);
    // With a 500 ms delay a record made at t is left out at t+499 ms and listed from t+500 ms.
    // Records with no stored time are visible at once.
    if (visible != visibleAt_.end() && now < visible->second) continue;
    records.push_back({{"RecordId", std::stoull(r.id)},
                       {"Value", r.value},
                       {"Status", r.enabled == "1" ? "ENABLE" : "DISABLE"},
                       {"UpdatedOn", "2026-12-01 10:00:00"},
                       {"Name", r.name},
                       {"Line", r.line},
                       {"LineId", r.lineId},
                       {"Type", r.type},
                       {"Weight", nullptr},
                       {"MonitorStatus", ""},
                       {"Remark", r.remark},
                       {"TTL", std::stoull(r.ttl)},
                       {"MX", 0},
                       {"DefaultNS", false}});
  }
  // Tested after filtering, so a zone whose matching records are all still hidden gives this error
  // too, not an empty list.
  if (records.empty()) {
    return jsonReply(
        {{"Error", {{"Code", "ResourceNotFound.NoDataOfRecord"}, {"Message", "记录列表为空。"}}}});
  }
  return jsonReply({{"RecordCountInfo",
                     {{"SubdomainCount", records.size()},
                      {"ListCount", records.size()},
                      {"TotalCount", records.size()}}},
                    {"RecordList", records}});
}

HttpReply MockApi3::modifyDynamicDns(const Json& body) {
  if (!isWhole(body["RecordId"])) return refuse("InvalidParameter.RecordIdInvalid", "RecordId");
  if (body.contains("Ttl") && !isWhole(body["Ttl"])) {
    return refuse("InvalidParameter.InvalidTTL", "Ttl");
  }
  // Value is read below with operator[] on a const Json, which requires the key to exist.
  if (!body.contains("Value")) return refuse("InvalidParameterValue.RecordValueInvalid", "Value");
  std::lock_guard<std::mutex> lock(mu_);
  auto zone = zones_.find(body["Domain"]);
  if (zone == zones_.end()) {
    return jsonReply({{"Error",
                       {{"Code", "InvalidParameterValue.DomainNotExists"},
                        {"Message", "当前域名有误，请返回重新操作。"}}}});
  }
  for (MockRecord& r : zone->second) {
    // Compared as decimal text, so a seeded id with leading zeros never matches.
    if (std::to_string(body["RecordId"].get<uint64_t>()) != r.id) continue;
    // What a client must carry over from the record, else the service would
    // move it to another line, the zone's default TTL or the apex.
    std::string subDomain = body.value("SubDomain", std::string("@"));
    if (subDomain != r.name) return refuse("InvalidParameter", "SubDomain " + subDomain);
    if (!lineId(body["Domain"], body["RecordLine"])) return lineInvalid();
    if (body["RecordLine"] != r.line) return refuse("InvalidParameter", "RecordLine");
    if (body.value("RecordLineId", r.lineId) != r.lineId) {
      return refuse("InvalidParameter", "RecordLineId");
    }
    // Left out, the record takes the zone's default TTL.
    std::string ttl = body.contains("Ttl") ? std::to_string(body["Ttl"].get<uint64_t>()) : "600";
    if (ttl != r.ttl) return refuse("InvalidParameter", "Ttl " + ttl + " for " + r.ttl);
    std::string value = body["Value"];
    std::optional<vorla::IpBytes> ip = vorla::ParseIp(value);
    if (!ip || vorla::IsIpv4(*ip) != (r.type == "A")) {
      return refuse("InvalidParameterValue.RecordValueInvalid", "Value " + value);
    }
    // Changes the stored record in place; the value is the only field an update alters.
    r.value = value;
    return jsonReply({{"RecordId", std::stoull(r.id)}});
  }
  return refuse("InvalidParameter.RecordIdInvalid", "RecordId");
}

HttpReply MockApi3::createRecord(const Json& body) {
  std::string type = body["RecordType"], value = body["Value"], line = body["RecordLine"];
  std::string name = body.value("SubDomain", std::string("@"));
  std::optional<vorla::IpBytes> ip = vorla::ParseIp(value);
  if ((type != "A" && type != "AAAA") || !ip || vorla::IsIpv4(*ip) != (type == "A")) {
    return refuse("InvalidParameterValue.RecordValueInvalid", "Value " + value);
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto zone = zones_.find(body["Domain"]);
  if (zone == zones_.end()) {
    return jsonReply({{"Error",
                       {{"Code", "InvalidParameterValue.DomainNotExists"},
                        {"Message", "当前域名有误，请返回重新操作。"}}}});
  }
  // A line the plan does not offer, or an id that is not the line's.
  std::optional<std::string> id = lineId(zone->first, line);
  // An absent RecordLineId defaults to the line's own id and so passes.
  if (!id || body.value("RecordLineId", *id) != *id) return lineInvalid();
  // Records of one name and type may be many (round robin); only the same
  // value on the same line twice is refused.
  for (const MockRecord& r : zone->second) {
    if (r.name == name && r.type == type && r.line == line && r.value == value) {
      return jsonReply({{"Error",
                         {{"Code", "InvalidParameter.DomainRecordExist"},
                          {"Message", "记录已经存在，无需再次添加。"}}}});
    }
  }
  MockRecord record;
  // Ids run upwards from 90001 across all zones of the mock, so seeded records should stay clear
  // of that range.
  record.id = std::to_string(nextId_++);
  record.name = name;
  record.type = type;
  record.value = value;
  record.line = line;
  record.lineId = *id;
  record.remark = body.value("Remark", std::string());
  record.ttl = body.contains("TTL") ? std::to_string(body["TTL"].get<uint64_t>()) : "600";
  record.enabled = body.value("Status", std::string("ENABLE")) == "DISABLE" ? "0" : "1";
  zone->second.push_back(record);
  // With no delay set this equals the current time, and the record is listed at once because the
  // test there is a strict less-than.
  visibleAt_[record.id] = nowLocked() + listDelay_;
  return jsonReply({{"RecordId", std::stoull(record.id)}});
}

}  // namespace testing_support
