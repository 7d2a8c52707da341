// The EdgeOne client and the decoding of its replies.
#include "vorla/edgeone.h"

#include <strings.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

#include "vorla/idna.h"
#include "vorla/json_reply.h"
#include "vorla/record_choice.h"

namespace vorla {
namespace {

using Json = nlohmann::json;

// Finds, changes and creates DNS records at EdgeOne through signed JSON calls. The record methods
// turn the zone's name into its id with zoneId, build a body with encode and hand it to call. That
// passes two gates, the shared ApiRules and then ActionRate, posts the body, decodes the answer
// and reports it to the rules. Ids found by lookup stay in found_ until a reply says the zone is
// unknown. mu_ guards found_ and warnings_ and is not held while a request is under way.
constexpr char kService[] = "teo";
constexpr char kSignatureExpire[] = "AuthFailure.SignatureExpire";
constexpr char kFullZone[] = "full";
// EdgeOne's filtered replies are small (one name and type; one zone name):
// a larger body is not read.
constexpr size_t kMaxReplyBytes = size_t{1} << 20;
// Records one DescribeDnsRecords may return (the reference's upper bound).
constexpr int kListLimit = 1000;
constexpr int kZoneLimit = 100;
// The window ActionRate keeps from each answer: the service's second and a
// tenth to spare.
constexpr std::chrono::milliseconds kRateWindow{1100};

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Ignores ASCII case, as DNS names do; the lengths are compared first because a string_view need
// not end in a NUL.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Error mismatch(const std::string& where, const Json& got, const char* want) {
  return Error("cannot decode reply: " + where + " is a " + JsonTypeName(got.type()) + ", not a " +
               want);
}

// Reads `object[key]` into `out` when it is there and not null.
Error text(const Json& object, const char* key, std::string* out, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Error();
  if (!it->is_string()) return mismatch(where + key, *it, "string");
  *out = it->get<std::string>();
  return Error();
}

// Like text, leaves *out as it was when the key is absent or null. An unsigned value above
// INT64_MAX is caught first, as it does not fit *out; 600.0 is refused too, since the parser holds
// it as a floating-point number.
Error whole(const Json& object, const char* key, int64_t* out, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Error();
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) {
    return Error("cannot decode reply: " + where + key + " is out of range");
  }
  if (!it->is_number_integer()) return mismatch(where + key, *it, "whole number");
  *out = it->get<int64_t>();
  return Error();
}

// The array `object[key]` (empty when absent or null), each element an
// object (a null one skipped).
Error objects(const Json& object, const char* key, std::vector<const Json*>* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Error();
  if (!it->is_array()) return mismatch(key, *it, "array");
  if (it->size() > kMaxRecords) {
    return Error("cannot decode reply: more than " + std::to_string(kMaxRecords) + " " + key);
  }
  for (const Json& element : *it) {
    if (element.is_null()) continue;
    if (!element.is_object()) return mismatch(std::string(key) + "[]", element, "object");
    // Points into the parsed document, which must therefore outlive *out and stay unchanged.
    out->push_back(&element);
  }
  return Error();
}

// dump throws on a string that is not valid UTF-8; the exception becomes an Error here, so callers
// need only check the returned value.
std::pair<std::string, Error> encode(const Json& fields) {
  try {
    return {fields.dump(), Error()};
  } catch (const Json::exception& e) {
    return {std::string(), Error("cannot encode request: " + SanitizeForLog(e.what()))};
  }
}

// EdgeOne's default location is the line the record choice calls 默认.
std::string lineOf(const std::string& location) {
  return location == kEdgeOneDefaultLocation ? std::string(kDefaultLine) : location;
}
// Undoes lineOf, so a listed location goes back to EdgeOne under its own name; an empty line also
// means the default location.
std::string locationOf(const std::string& line) {
  return line.empty() || line == kDefaultLine ? std::string(kEdgeOneDefaultLocation) : line;
}

// The reason a record failed with `reply`'s error, worded as for DNSPod's
// API 3.0 (the code, a note for a refusal of the zone, the message and the
// RequestId).
std::string failureReason(const TeoReply& reply, const std::string& zone) {
  Api3Reply same;
  same.ErrorCode = reply.ErrorCode;
  same.ErrorMessage = reply.ErrorMessage;
  same.RequestId = reply.RequestId;
  return Api3FailureReason(same, zone);
}

}  // namespace

std::pair<TeoReply, Error> DecodeTeoReply(std::string_view body) {
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {TeoReply(), Error("cannot decode reply: not one JSON document")};
  if (!doc.is_object()) {
    return {TeoReply(), Error(std::string("cannot decode reply: top level is a ") +
                              JsonTypeName(doc.type()) + ", not an object")};
  }
  auto response = doc.find("Response");
  if (response == doc.end() || response->is_null()) {
    return {TeoReply(), Error("cannot decode reply: no Response")};
  }
  if (!response->is_object()) return {TeoReply(), mismatch("Response", *response, "object")};
  TeoReply reply;
  const Json& r = *response;
  Error err;
  // Keeps the first error and lets the decoding run on; at the end an error drops the whole reply,
  // so callers never get a half-read one.
  auto check = [&err](Error e) {
    if (!err && e) err = e;
  };
  if (auto error = r.find("Error"); error != r.end() && !error->is_null()) {
    if (!error->is_object()) return {TeoReply(), mismatch("Error", *error, "object")};
    check(text(*error, "Code", &reply.ErrorCode, "Error."));
    check(text(*error, "Message", &reply.ErrorMessage, "Error."));
  }
  check(text(r, "RequestId", &reply.RequestId, ""));
  check(text(r, "RecordId", &reply.RecordId, ""));
  std::vector<const Json*> zones, records;
  check(objects(r, "Zones", &zones));
  check(objects(r, "DnsRecords", &records));
  for (const Json* z : zones) {
    TeoZone& zone = reply.Zones.emplace_back();
    check(text(*z, "ZoneId", &zone.ZoneId, "Zones[]."));
    check(text(*z, "ZoneName", &zone.ZoneName, "Zones[]."));
    check(text(*z, "Type", &zone.Type, "Zones[]."));
  }
  for (const Json* d : records) {
    TeoRecord& record = reply.DnsRecords.emplace_back();
    const std::string where = "DnsRecords[].";
    check(text(*d, "RecordId", &record.RecordId, where));
    check(text(*d, "Name", &record.Name, where));
    check(text(*d, "Type", &record.Type, where));
    check(text(*d, "Location", &record.Location, where));
    check(text(*d, "Content", &record.Content, where));
    check(text(*d, "Status", &record.Status, where));
    check(whole(*d, "TTL", &record.TTL, where));
    check(whole(*d, "Weight", &record.Weight, where));
  }
  if (err) return {TeoReply(), err};
  return {std::move(reply), Error()};
}

bool IsZoneNotFound(std::string_view code) {
  return code == "ResourceNotFound.ZoneNotFound" || code == "InvalidParameter.ZoneNotFound" ||
         code == "InvalidParameterValue.ZoneNotFound";
}

// Rate and unknown-zone codes are kOther here, so they fail one call without pausing the ApiRules
// that other clients share. The remaining codes are judged as for DNSPod's API 3.0.
ReplyKind TeoErrorKind(std::string_view code) {
  if (startsWith(code, "RequestLimitExceeded") || code == "LimitExceeded.RateLimitExceeded" ||
      IsZoneNotFound(code)) {
    return ReplyKind::kOther;
  }
  return Api3ErrorKind(code);
}

ActionRate::ActionRate(Clock& clock, size_t perSecond) : clock_(clock), perSecond_(perSecond) {}

// Waits until fewer than perSecond_ requests of the action are counted, then returns a ticket that
// must go to Finished, or its place stays taken. A request counts until kRateWindow after its
// answer, since the service may have counted it at any moment before answering. With perSecond_ 2
// and answers at 0 and 300 ms, a third request goes at 1100 ms and a fourth at 1400 ms.
uint64_t ActionRate::Admit(const std::string& action) {
  std::unique_lock<std::mutex> lock(mu_);
  // Held across the unlocked sleep below, so sent_ must keep its elements in place when another
  // action is added.
  std::vector<Sent>& sent = sent_[action];
  for (;;) {
    const Clock::TimePoint now = clock_.Now();
    std::erase_if(sent,
                  [&](const Sent& s) { return s.answered && now - *s.answered >= kRateWindow; });
    if (sent.size() < perSecond_) {
      sent.push_back(Sent{++tickets_, std::nullopt});
      return tickets_;
    }
    // A place frees when the oldest answer is a window old; while every
    // request counted is in flight, look again shortly.
    std::optional<Clock::TimePoint> oldest;
    for (const Sent& s : sent) {
      if (s.answered && (!oldest || *s.answered < *oldest)) oldest = s.answered;
    }
    const Clock::TimePoint until =
        oldest ? *oldest + kRateWindow : now + std::chrono::milliseconds(10);
    // Unlocked for the sleep so that Finished and other actions can proceed; the loop then checks
    // afresh, as another thread may have taken the freed place.
    lock.unlock();
    clock_.SleepUntil(until);
    lock.lock();
  }
}

void ActionRate::Finished(const std::string& action, uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Sent& s : sent_[action]) {
    if (s.ticket == ticket) s.answered = clock_.Now();
  }
}

EdgeOne::EdgeOne(std::string secretId, std::string secretKey, const std::string& url,
                 std::map<std::string, std::string> zoneIds, HttpClient& http, ApiRules& rules,
                 ServerClock& serverClock, ActionRate& rate, Clock& clock)
    : secretId_(std::move(secretId)),
      secretKey_(std::move(secretKey)),
      endpoint_(url, kService, kEdgeOneVersion),
      given_(std::move(zoneIds)),
      http_(http),
      rules_(rules),
      serverClock_(serverClock),
      rate_(rate),
      clock_(clock),
      epoch_(rules.Epoch()) {}

// Gives the name in the form sent to EdgeOne: "@" is the zone itself, while "www" becomes www, a
// dot and the zone. Callers take an empty result as a name that cannot be sent.
std::string EdgeOne::FullName(const std::string& zone, const std::string& name) {
  return ToALabels(name == "@" ? zone : name + "." + zone).first;
}

// Returns an empty reply with an error when no usable answer came, but the decoded reply with an
// error when EdgeOne refused; CreateRecord relies on that difference. A resend passes both gates
// again, so it counts as a second request towards the hourly ceiling.
std::pair<TeoReply, Error> EdgeOne::call(const char* action, const std::string& zone,
                                         const std::string& body, bool* sent) {
  for (int attempt = 0;; ++attempt) {
    if (Error refused = rules_.Admit()) return {TeoReply(), refused};
    // The slot is freed however the request ends (an exception included).
    struct Slot {
      ActionRate& rate;
      const char* action;
      uint64_t ticket;
      ~Slot() { rate.Finished(action, ticket); }
    };
    std::time_t local = 0;
    HttpResponse response;
    Error err;
    {
      // Asked after the rules, so a call held back by a pause does not wait for a place. The block
      // ends right after the post, and Slot's destructor then starts the rate window.
      Slot slot{rate_, action, rate_.Admit(action)};
      // Set before the post, because a request that fails on the way may still have been carried
      // out.
      if (sent != nullptr) *sent = true;
      // Read after the wait for a place, which would otherwise age the signed timestamp.
      local = clock_.WallTime();
      std::tie(response, err) = PostApi3(http_, endpoint_, secretId_, secretKey_, action,
                                         local + serverClock_.Offset(), body, kMaxReplyBytes);
    }
    if (err) return {TeoReply(), err};
    // Transport failures, other statuses and undecodable bodies return before Observe, so they
    // neither start a pause nor reset its doubling.
    if (response.status != 200) {
      return {TeoReply(), Error("HTTP status " + std::to_string(response.status))};
    }
    auto [reply, decodeErr] = DecodeTeoReply(response.body);
    if (decodeErr) return {TeoReply(), decodeErr};
    // Only a first attempt is resent, and only when the reply brought a date to learn from; a
    // second such refusal is reported like any other error. The continue below skips Observe, so
    // the rules are not told of the first one.
    if (reply.ErrorCode == kSignatureExpire && attempt == 0 && response.date >= 0) {
      // Tencent Cloud's time, from now on (DNSPod's API keeps the same).
      std::string warning = LearnServerTime(serverClock_, response, local);
      if (!warning.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        warnings_.push_back(warning);
      }
      continue;
    }
    rules_.Observe(epoch_, TeoErrorKind(reply.ErrorCode), reply.ErrorCode, reply.ErrorMessage,
                   reply.RequestId, "EdgeOne");
    if (IsZoneNotFound(reply.ErrorCode)) {
      std::lock_guard<std::mutex> lock(mu_);
      // Forgets a looked-up id so that the next call for the zone asks for it again; this call
      // still fails. Ids in given_ are not affected.
      found_.erase(zone);
    }
    Error failed;
    if (!reply.ErrorCode.empty()) failed = Error(failureReason(reply, zone));
    return {std::move(reply), failed};
  }
}

// Answers from given_ first, then from found_, and only then asks EdgeOne. A failed lookup is not
// remembered, so the next call asks again.
std::pair<std::string, Error> EdgeOne::zoneId(const std::string& zone) {
  if (auto it = given_.find(zone); it != given_.end()) return {it->second, Error()};
  {
    // Locked for the look only: call locks mu_ itself, so holding it across the request would
    // deadlock. Two threads may therefore both look up one zone.
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = found_.find(zone); it != found_.end()) return {it->second, Error()};
  }
  const std::string name = ToALabels(zone).first;
  if (name.empty()) return {std::string(), Error("cannot send the zone's name to EdgeOne")};
  // The reference's largest page: zones of one name never fall off it.
  auto [body, encodeErr] =
      encode({{"Limit", kZoneLimit},
              {"Filters", Json::array({{{"Name", "zone-name"}, {"Values", {name}}}})}});
  if (encodeErr) return {std::string(), encodeErr};
  auto [reply, err] = call("DescribeZones", zone, body);
  if (err) return {std::string(), err};
  std::vector<const TeoZone*> named, full;
  for (const TeoZone& z : reply.Zones) {
    // The names are compared again here rather than left to the filter, and a zone without an id
    // is passed over, as later requests need one.
    if (!sameName(z.ZoneName, name) || z.ZoneId.empty()) continue;
    named.push_back(&z);
    if (z.Type == kFullZone) full.push_back(&z);
  }
  const std::string shown = SanitizeForLog(zone, 64);
  if (named.empty()) return {std::string(), Error("EdgeOne has no zone " + shown)};
  // Exactly one full zone wins even when zones of other types share its name. Two full ones, or
  // two of other types, end in the error about several zones, and a single zone of another type in
  // the error about its type.
  if (full.size() == 1) {
    std::lock_guard<std::mutex> lock(mu_);
    found_[zone] = full.front()->ZoneId;
    return {full.front()->ZoneId, Error()};
  }
  if (named.size() > 1) {
    return {std::string(),
            Error("EdgeOne has several zones named " + shown + ": set zone_id to the one meant")};
  }
  return {std::string(),
          Error("EdgeOne zone " + shown + " is of type " + SanitizeForLog(named.front()->Type, 32) +
                ", not full: its DNS records are not at EdgeOne")};
}

std::pair<std::vector<DnsRecord>, Error> EdgeOne::ListRecords(const std::string& zone,
                                                              const std::string& name,
                                                              const std::string& type) {
  auto [id, zoneErr] = zoneId(zone);
  if (zoneErr) return {{}, zoneErr};
  const std::string full = FullName(zone, name);
  if (full.empty()) return {{}, Error("cannot send the record's name to EdgeOne")};
  auto filter = [](const char* field, const std::string& value) {
    return Json{{"Name", field}, {"Values", {value}}, {"Fuzzy", false}};
  };
  auto [body, encodeErr] = encode({{"ZoneId", id},
                                   {"Limit", kListLimit},
                                   {"Filters", {filter("name", full), filter("type", type)}}});
  if (encodeErr) return {{}, encodeErr};
  auto [reply, err] = call("DescribeDnsRecords", zone, body);
  if (err) return {{}, err};
  std::vector<DnsRecord> records;
  for (const TeoRecord& r : reply.DnsRecords) {
    if (!sameName(r.Name, full) || r.Type != type) continue;
    DnsRecord record;
    record.zone = zone;
    record.name = name;
    record.type = type;
    record.id = r.RecordId;
    record.value = r.Content;
    record.line = lineOf(r.Location);
    // A negative TTL becomes empty text, which SetRecordValue takes as no TTL to send.
    record.ttl = r.TTL >= 0 ? std::to_string(r.TTL) : std::string();
    record.listedName = r.Name;
    // Any status other than "disable" counts as enabled, even one this code does not know.
    record.enabled = r.Status != "disable";
    record.weight = std::to_string(r.Weight);
    records.push_back(std::move(record));
  }
  return {std::move(records), Error()};
}

Error EdgeOne::SetRecordValue(const DnsRecord& record, const std::string& value) {
  auto [id, zoneErr] = zoneId(record.zone);
  if (zoneErr) return zoneErr;
  const std::string full = FullName(record.zone, record.name);
  if (full.empty()) return Error("cannot send the record's name to EdgeOne");
  // The record as it was listed: its name as EdgeOne wrote it, and no TTL
  // where the list gave none (0 is no TTL EdgeOne takes).
  Json one = {{"RecordId", record.id},
              {"Name", record.listedName.empty() ? full : record.listedName},
              {"Type", record.type},
              {"Location", locationOf(record.line)},
              {"Content", value}};
  if (!record.ttl.empty()) one["TTL"] = std::strtoll(record.ttl.c_str(), nullptr, 10);
  one["Weight"] = record.weight.empty() ? -1 : std::strtoll(record.weight.c_str(), nullptr, 10);
  auto [body, encodeErr] = encode({{"ZoneId", id}, {"DnsRecords", Json::array({one})}});
  if (encodeErr) return encodeErr;
  return call("ModifyDnsRecords", record.zone, body).second;
}

CreateResult EdgeOne::CreateRecord(const DnsRecord& wanted) {
  auto [id, zoneErr] = zoneId(wanted.zone);
  // kNotSent speaks of the create request alone; the zone lookup before it may have gone out.
  if (zoneErr) return {CreateOutcome::kNotSent, zoneErr};
  const std::string full = FullName(wanted.zone, wanted.name);
  if (full.empty()) return {CreateOutcome::kNotSent, Error("cannot send the record's name")};
  auto [body, encodeErr] = encode({{"ZoneId", id},
                                   {"Name", full},
                                   {"Type", wanted.type},
                                   {"Content", wanted.value},
                                   {"Location", locationOf(wanted.line)}});
  if (encodeErr) return {CreateOutcome::kNotSent, encodeErr};
  bool sent = false;
  auto [reply, err] = call("CreateDnsRecord", wanted.zone, body, &sent);
  // The order of these tests decides the outcome: nothing left, then a refusal EdgeOne stated,
  // then anything unclear. A timeout after sending carries no ErrorCode and so becomes kUnknown,
  // as the record may exist by then.
  if (!sent) return {CreateOutcome::kNotSent, err};
  if (!reply.ErrorCode.empty()) return {CreateOutcome::kRefused, err};
  if (err || reply.RecordId.empty()) {
    return {CreateOutcome::kUnknown,
            err ? err : Error("CreateDnsRecord: no RecordId in the reply")};
  }
  return {CreateOutcome::kCreated, Error()};
}

std::vector<std::string> EdgeOne::TakeWarnings() {
  std::lock_guard<std::mutex> lock(mu_);
  // Leaves the list empty, so each warning is handed over once.
  return std::exchange(warnings_, {});
}

}  // namespace vorla
