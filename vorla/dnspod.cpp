// The DNSPod record client and the decoding of its replies.
#include "vorla/dnspod.h"

#include <nlohmann/json.hpp>

namespace vorla {
namespace {

using Json = nlohmann::json;

constexpr char kSuccess[] = "1";

bool equalsFoldingAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Walks a parsed reply into the reply records; the first type mismatch is
// kept as the decoding error.
class Decoder {
 public:
  const Error& error() const { return error_; }

  // The member of `object` for `field`: an exact key, else the first key
  // equal to it without regard to case; null when there is none.
  const Json* member(const Json& object, std::string_view field) {
    auto it = object.find(field);
    if (it != object.end()) return &*it;
    for (auto item = object.begin(); item != object.end(); ++item) {
      if (equalsFoldingAscii(item.key(), field)) return &*item;
    }
    return nullptr;
  }

  void text(const Json& object, std::string_view field, std::string* out, const char* where) {
    const Json* value = member(object, field);
    if (value == nullptr || value->is_null()) return;
    if (!value->is_string()) return mismatch(where, field, *value, "string");
    *out = value->get_ref<const std::string&>();
  }

  // The member as an object to decode further, or null when absent or null.
  const Json* object(const Json& parent, std::string_view field, const char* where) {
    const Json* value = member(parent, field);
    if (value == nullptr || value->is_null()) return nullptr;
    if (!value->is_object()) {
      mismatch(where, field, *value, "object");
      return nullptr;
    }
    return value;
  }

  void status(const Json& reply, ReplyStatus* out) {
    const Json* s = object(reply, "status", "reply");
    if (s == nullptr) return;
    text(*s, "code", &out->code, "status");
    text(*s, "message", &out->message, "status");
    text(*s, "created_at", &out->created_at, "status");
  }

  void record(const Json& r, RecordInfo* out) {
    const std::pair<const char*, std::string*> fields[] = {
        {"id", &out->id},
        {"ttl", &out->ttl},
        {"value", &out->value},
        {"enabled", &out->enabled},
        {"status", &out->status},
        {"updated_on", &out->updated_on},
        {"name", &out->name},
        {"line", &out->line},
        {"line_id", &out->line_id},
        {"type", &out->type},
        {"monitor_status", &out->monitor_status},
        {"remark", &out->remark},
        {"use_aqb", &out->use_aqb},
        {"mx", &out->mx},
    };
    for (const auto& [field, target] : fields) text(r, field, target, "record");
  }

  void records(const Json& reply, std::vector<RecordInfo>* out) {
    const Json* list = member(reply, "records");
    if (list == nullptr || list->is_null()) return;
    if (!list->is_array()) return mismatch("reply", "records", *list, "array");
    out->reserve(list->size());
    for (const Json& item : *list) {
      out->emplace_back();
      if (item.is_null()) continue;
      if (!item.is_object()) return mismatch("reply", "records[]", item, "object");
      record(item, &out->back());
      if (error_) return;
    }
  }

 private:
  void mismatch(const char* where, std::string_view field, const Json& value, const char* want) {
    if (error_) return;
    error_ = Error("cannot decode reply: " + std::string(where) + "." + std::string(field) +
                   " is a " + value.type_name() + ", not a " + want);
  }

  Error error_;
};

// Parses `body` as one JSON document whose top level is an object or null.
Error parseReply(std::string_view body, Json* out) {
  try {
    *out = Json::parse(body);
  } catch (const Json::exception& e) {
    return Error(std::string("cannot decode reply: ") + e.what());
  }
  if (!out->is_object() && !out->is_null()) {
    return Error(std::string("cannot decode reply: top level is a ") + out->type_name() +
                 ", not an object");
  }
  return Error();
}

}  // namespace

std::pair<RecordList, Error> DecodeRecordList(std::string_view body) {
  RecordList list;
  Json json;
  if (Error err = parseReply(body, &json)) return {RecordList(), err};
  if (json.is_null()) return {list, Error()};
  Decoder decoder;
  decoder.status(json, &list.status);
  decoder.records(json, &list.records);
  if (decoder.error()) return {RecordList(), decoder.error()};
  return {std::move(list), Error()};
}

std::pair<DdnsReply, Error> DecodeDdnsReply(std::string_view body) {
  DdnsReply reply;
  Json json;
  if (Error err = parseReply(body, &json)) return {DdnsReply(), err};
  if (json.is_null()) return {reply, Error()};
  Decoder decoder;
  decoder.status(json, &reply.status);
  if (decoder.error()) return {DdnsReply(), decoder.error()};
  return {reply, Error()};
}

void RecordCache::Store(const std::string& domain, std::shared_ptr<const vorla::RecordList> list) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[domain] = std::move(list);
}

std::shared_ptr<const RecordList> RecordCache::Find(const std::string& domain) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(domain);
  return it == entries_.end() ? nullptr : it->second;
}

DNSPod::DNSPod(std::string loginToken, std::string apiUrl, HttpClient& http)
    : LoginToken(std::move(loginToken)),
      listUrl_(apiUrl + "/Record.List"),
      ddnsUrl_(apiUrl + "/Record.Ddns"),
      http_(http) {}

Form DNSPod::publicRequest() const { return Form{{"login_token", LoginToken}, {"format", "json"}}; }

Error DNSPod::GetRecordList(const std::string& domain) {
  Form form = publicRequest();
  form["domain"] = domain;
  auto [body, err] = http_.PostFormRequest(listUrl_, form);
  if (err) return err;
  auto [list, decodeErr] = DecodeRecordList(body);
  if (decodeErr) return decodeErr;
  if (list.status.code != kSuccess) return Error(list.status.message);
  RecordList.Store(domain, std::make_shared<const vorla::RecordList>(std::move(list)));
  return Error();
}

Error DNSPod::SetDdnsRecord(const std::string& domain, const std::string& subDomain,
                            const std::string& value) {
  if (Error err = GetRecordList(domain)) return err;
  std::shared_ptr<const vorla::RecordList> list = RecordList.Find(domain);
  const RecordInfo* record = nullptr;
  for (const RecordInfo& r : list->records) {
    if (r.name == subDomain && r.type == "A") {
      record = &r;
      break;
    }
  }
  if (record == nullptr || record->id.empty()) return Error("record not found");
  if (record->value == value) return Error();

  Form form = publicRequest();
  form["domain"] = domain;
  form["record_id"] = record->id;
  form["sub_domain"] = subDomain;
  form["record_line"] = record->line;
  form["value"] = value;
  auto [body, err] = http_.PostFormRequest(ddnsUrl_, form);
  if (err) return err;
  auto [reply, decodeErr] = DecodeDdnsReply(body);
  if (decodeErr) return decodeErr;
  if (reply.status.code != kSuccess) return Error("update record error");
  return Error();
}

}  // namespace vorla
