/*
 * Takes each request from the loopback server through a fixed chain in handle: method and path,
 * action name, request rate, signed envelope, region header, the override hook, then the body's
 * fields, before one of four handlers reads or changes the zones. The first step that objects ends
 * the chain with its reply. Two kinds of error reply exist: refuse also records a problem, while
 * failure only builds the reply. Server and test share zones, hook, problems and counters under
 * mu_, which refuse locks itself, so code already holding mu_ has to use failure or unlock first.
 */
#include "tests/support/mock_edgeone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <utility>

#include "tests/support/api_contract.h"
#include "tests/support/tc3_check.h"

namespace testing_support {
namespace {

using Json = nlohmann::json;

// The counter is shared by all mocks in the process and atomic, since separate servers may ask at
// once. The text is 24 fixed characters plus a number padded to 12 digits, 36 in all, so it fits
// the 40-byte buffer with its terminator.
std::string requestId() {
  static std::atomic<int> next{1};
  char id[40];
  std::snprintf(id, sizeof id, "0c7d1e4f-6a2b-4f3e-8d9c-%012d", next++);
  return id;
}

// Takes the response by value so that it can add RequestId to its own copy, then wraps it in the
// outer Response object.
HttpReply jsonReply(Json response) {
  response["RequestId"] = requestId();
  HttpReply reply = HttpReply::Text(Json{{"Response", response}}.dump());
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

// Records no problem and takes no lock, so it can be called with mu_ held.
HttpReply failure(const std::string& code, const std::string& message) {
  return jsonReply({{"Error", {{"Code", code}, {"Message", message}}}});
}

// The sizes are compared first because std::equal would otherwise read past the end of a shorter
// b. The casts are needed because std::tolower is undefined for negative char values.
bool lowerEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether `value` passes the filter {Name, Values, Fuzzy} on `field`.
bool passes(const Json& filter, const std::string& value) {
  // Values are alternatives: one match is enough, and an empty list lets nothing pass. A fuzzy
  // filter looks for a case-sensitive substring, so "home" passes "home.example.org"; an exact one
  // needs the whole text but ignores case.
  bool fuzzy = filter.value("Fuzzy", false);
  for (const Json& v : filter["Values"]) {
    const std::string want = v.get<std::string>();
    if (fuzzy ? value.find(want) != std::string::npos : lowerEqual(value, want)) return true;
  }
  return false;
}

// Priority and the two dates are constants, so a change to a record does not show in ModifiedOn.
Json recordJson(const std::string& zoneId, const TeoMockRecord& r) {
  return {{"ZoneId", zoneId},
          {"RecordId", r.id},
          {"Name", r.name},
          {"Type", r.type},
          {"Location", r.location},
          {"Content", r.content},
          {"TTL", r.ttl},
          {"Weight", r.weight},
          {"Priority", 0},
          {"Status", r.status},
          {"CreatedOn", "2026-01-05T08:00:00Z"},
          {"ModifiedOn", "2026-01-05T08:00:00Z"}};
}

}  // namespace

// The handler captures this and may run once server_ is built, so the members it uses must be
// declared before server_.
MockEdgeOne::MockEdgeOne(std::string secretId, std::string secretKey, bool tls)
    : secretId_(std::move(secretId)),
      secretKey_(std::move(secretKey)),
      server_([this](const HttpRequest& r) { return handle(r); }, tls) {}

MockEdgeOne::~MockEdgeOne() {
  std::vector<std::string> problems = TakeProblems();
  if (problems.empty()) return;
  std::string all;
  for (const std::string& p : problems) all += "\n  " + p;
  ADD_FAILURE() << "requests EdgeOne refuses:" << all;
}

std::string MockEdgeOne::AddZone(const std::string& name, const std::string& type) {
  std::lock_guard<std::mutex> lock(mu_);
  // Zones and records draw on the same counter: in a new mock the first zone is "zone-2o1001" and
  // a record added next is "record-5002".
  std::string id = "zone-2o" + std::to_string(1000 + nextId_++);
  zones_[id] = Zone{name, type, {}};
  return id;
}

// An id the caller gives is kept without a check for duplicates.
std::string MockEdgeOne::AddRecord(const std::string& zoneId, TeoMockRecord record) {
  std::lock_guard<std::mutex> lock(mu_);
  if (record.id.empty()) record.id = "record-" + std::to_string(5000 + nextId_++);
  zones_[zoneId].records.push_back(record);
  return record.id;
}

// Returns a copy made under the lock, so the caller can read it while requests go on changing the
// zone.
std::vector<TeoMockRecord> MockEdgeOne::Records(const std::string& zoneId) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = zones_.find(zoneId);
  return it == zones_.end() ? std::vector<TeoMockRecord>() : it->second.records;
}

void MockEdgeOne::SetOverride(Override hook) {
  std::lock_guard<std::mutex> lock(mu_);
  override_ = std::move(hook);
}

// Reads the server's own request log, so refused requests are listed too.
std::vector<std::string> MockEdgeOne::Actions() const {
  std::vector<std::string> actions;
  for (const HttpRequest& r : server_.Requests()) actions.push_back(r.Header("X-TC-Action"));
  return actions;
}

size_t MockEdgeOne::BusiestSecond() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busiest_;
}

// Empties the list as it returns it, so problems a test has taken no longer fail it in the
// destructor.
std::vector<std::string> MockEdgeOne::TakeProblems() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(problems_, {});
}

// Call it without mu_ held: the mutex is not recursive. The inner block releases the lock before
// the reply is built.
HttpReply MockEdgeOne::refuse(const std::string& code, const std::string& problem) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    problems_.push_back(problem);
  }
  return failure(code, problem);
}

// Fields present are checked first, for name and type, and missing required ones only after that.
// Since refuse records the problem, a returned reply needs no further recording.
std::optional<HttpReply> MockEdgeOne::check(const std::string& structure, const Json& value,
                                            const std::string& path) {
  const auto& contract = EdgeOneContract();
  auto fields = contract.find(structure);
  if (fields == contract.end()) return refuse("InvalidAction", "structure " + structure);
  for (const auto& [key, field] : value.items()) {
    auto known = fields->second.find(key);
    const std::string where = path + key;
    if (known == fields->second.end()) {
      return refuse("UnknownParameter", "The parameter `" + where + "` is not recognized.");
    }
    const std::string& type = known->second.type;
    // A contract type other than the three scalar names is taken to be an array.
    bool typed = type == "string"    ? field.is_string()
                 : type == "integer" ? field.is_number_integer()
                 : type == "boolean" ? field.is_boolean()
                                     : field.is_array();
    // The prefix is 9 characters long, so what follows is the element type: "string", or the name
    // of another structure in the contract. Objects are checked by recursion with the path
    // extended, so a bad TTL inside DnsRecords is reported as "DnsRecords.TTL", without the item's
    // index.
    if (typed && type.rfind("array of ", 0) == 0) {
      const std::string element = type.substr(9);
      for (const Json& item : field) {
        if (element == "string") {
          typed = typed && item.is_string();
        } else if (!item.is_object()) {
          typed = false;
        } else if (std::optional<HttpReply> refused = check(element, item, where + ".")) {
          return refused;
        }
      }
    }
    if (!typed) {
      return refuse("InvalidParameter",
                    "The value type of parameter `" + where + "` is not valid.");
    }
  }
  for (const auto& [name, field] : fields->second) {
    if (field.required && !value.contains(name)) {
      return refuse("MissingParameter",
                    "The request is missing a required parameter `" + path + name + "`.");
    }
  }
  return std::nullopt;
}

HttpReply MockEdgeOne::handle(const HttpRequest& request) {
  if (request.method != "POST" || request.target != "/") {
    return refuse("InvalidParameter", request.method + " " + request.target + ", not POST /");
  }
  const std::string action = request.Header("X-TC-Action");
  static const char* kActions[] = {"DescribeZones", "DescribeDnsRecords", "ModifyDnsRecords",
                                   "CreateDnsRecord"};
  // Unknown actions stop here, so recent_ only gets keys from this list.
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions)) {
    return refuse("InvalidAction", "The action `" + action + "` is not found.");
  }
  Override hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // A sliding window for each action: times a second old or older are dropped, then this request
    // is added. The 20th within a second passes and the 21st is refused. Refused requests stay in
    // the window and count against later ones.
    auto& recent = recent_[action];
    while (!recent.empty() && now - recent.front() >= std::chrono::seconds(1)) recent.pop_front();
    recent.push_back(now);
    busiest_ = std::max(busiest_, recent.size());
    if (recent.size() > 20) {
      // Recorded by hand, because mu_ is held here and refuse would lock it again.
      problems_.push_back("more than 20 " + action + " requests within a second");
      return failure("RequestLimitExceeded", "请求的次数超过了频率限制。");
    }
    // The hook is copied so that it can run later without mu_, which lets it call the mock's own
    // locking methods.
    hook = override_;
  }
  if (std::optional<Tc3Refusal> refusal =
          CheckTc3Envelope(request, "teo", "2022-09-01", secretId_, secretKey_, std::time(nullptr),
                           server_.port())) {
    // Only refusals marked as a problem are recorded; the others are answered without failing the
    // test, with a Date header when the check supplies one.
    if (refusal->problem) return refuse(refusal->code, refusal->message);
    HttpReply reply = failure(refusal->code, refusal->message);
    if (!refusal->date.empty()) reply.headers.emplace_back("Date", refusal->date);
    return reply;
  }
  if (!request.Header("X-TC-Region").empty()) {
    return refuse("InvalidParameter", "X-TC-Region on an action that takes no region");
  }
  // A reply from the hook skips the body checks and the handler, so the zones stay as they were.
  if (hook) {
    if (std::optional<HttpReply> reply = hook(request)) return *reply;
  }
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and is
  // refused on the next line.
  Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return refuse("InvalidParameter", "body " + request.body);
  if (std::optional<HttpReply> refused = check(action, body, "")) return *refused;
  if (action == "DescribeZones") return describeZones(body);
  if (action == "DescribeDnsRecords") return describeDnsRecords(body);
  if (action == "ModifyDnsRecords") return modifyDnsRecords(body);
  return createDnsRecord(body);
}

HttpReply MockEdgeOne::describeZones(const Json& body) {
  std::lock_guard<std::mutex> lock(mu_);
  Json zones = Json::array();
  for (const auto& [id, zone] : zones_) {
    bool matches = true;
    // Filters are combined with "and"; names other than "zone-name" are ignored.
    for (const Json& filter : body.value("Filters", Json::array())) {
      if (filter["Name"] == "zone-name") matches = matches && passes(filter, zone.name);
    }
    if (!matches) continue;
    zones.push_back({{"ZoneId", id},
                     {"ZoneName", zone.name},
                     {"Type", zone.type},
                     {"Status", "active"},
                     {"Paused", false},
                     {"NameServers", {"a.teodns.example", "b.teodns.example"}}});
  }
  // TotalCount is taken before the cut: with 25 matching zones and no Limit, the reply holds 20
  // zones and a TotalCount of 25.
  size_t limit = body.value("Limit", 20);
  Json page = Json::array();
  for (size_t i = 0; i < zones.size() && i < limit; ++i) page.push_back(zones[i]);
  return jsonReply({{"TotalCount", zones.size()}, {"Zones", page}});
}

HttpReply MockEdgeOne::describeDnsRecords(const Json& body) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string zoneId = body["ZoneId"];
  auto zone = zones_.find(zoneId);
  if (zone == zones_.end()) return failure("ResourceNotFound.ZoneNotFound", "站点不存在。");
  Json records = Json::array();
  for (const TeoMockRecord& r : zone->second.records) {
    bool matches = true;
    // A record has to pass each name and type filter given; filters with other names have no
    // effect.
    for (const Json& filter : body.value("Filters", Json::array())) {
      if (filter["Name"] == "name") matches = matches && passes(filter, r.name);
      if (filter["Name"] == "type") matches = matches && passes(filter, r.type);
    }
    if (matches) records.push_back(recordJson(zoneId, r));
  }
  size_t limit = body.value("Limit", 20);
  Json page = Json::array();
  for (size_t i = 0; i < records.size() && i < limit; ++i) page.push_back(records[i]);
  return jsonReply({{"TotalCount", records.size()}, {"DnsRecords", page}});
}

HttpReply MockEdgeOne::modifyDnsRecords(const Json& body) {
  std::unique_lock<std::mutex> lock(mu_);
  auto zone = zones_.find(body["ZoneId"].get<std::string>());
  if (zone == zones_.end()) return failure("ResourceNotFound.ZoneNotFound", "站点不存在。");
  const Json changes = body.value("DnsRecords", Json::array());
  for (const Json& change : changes) {
    auto r =
        std::find_if(zone->second.records.begin(), zone->second.records.end(),
                     [&](const TeoMockRecord& r) { return r.id == change.value("RecordId", ""); });
    if (r == zone->second.records.end()) {
      return failure("InvalidParameter.DnsRecordNotFound", "DNS 记录不存在。");
    }
    // What is left out goes back to its default.
    r->name = change.value("Name", r->name);
    r->type = change.value("Type", r->type);
    r->content = change.value("Content", r->content);
    // Name, type and content above keep their old values when left out, but these three do not. A
    // record with TTL 600 and weight 10, changed with only RecordId and Content, ends with TTL
    // 300, weight -1 and location "Default".
    r->location = change.value("Location", std::string("Default"));
    r->ttl = change.value("TTL", int64_t{300});
    r->weight = change.value("Weight", int64_t{-1});
  }
  return jsonReply(Json::object());
}

HttpReply MockEdgeOne::createDnsRecord(const Json& body) {
  std::unique_lock<std::mutex> lock(mu_);
  auto zone = zones_.find(body["ZoneId"].get<std::string>());
  if (zone == zones_.end()) return failure("ResourceNotFound.ZoneNotFound", "站点不存在。");
  TeoMockRecord r;
  // The number is drawn before the name is checked, so a refused creation leaves a gap in the ids.
  r.id = "record-" + std::to_string(5000 + nextId_++);
  r.name = body["Name"];
  r.type = body["Type"];
  r.content = body["Content"];
  r.location = body.value("Location", std::string("Default"));
  r.ttl = body.value("TTL", int64_t{300});
  r.weight = body.value("Weight", int64_t{-1});
  const std::string& zoneName = zone->second.name;
  // The name must be the zone itself or end in a dot and the zone name, ignoring case. For
  // "example.org", "home.example.org" ends in ".example.org" and passes; "badexample.org" ends in
  // "dexample.org" and does not.
  bool inZone = lowerEqual(r.name, zoneName) ||
                (r.name.size() > zoneName.size() + 1 &&
                 lowerEqual(r.name.substr(r.name.size() - zoneName.size() - 1), "." + zoneName));
  if (!inZone) {
    // Without this unlock, refuse would wait for a mutex its own thread holds.
    lock.unlock();
    return refuse("InvalidParameterValue", "Name " + r.name + " is not in " + zoneName);
  }
  zone->second.records.push_back(r);
  return jsonReply({{"RecordId", r.id}});
}

}  // namespace testing_support
