// The DNSPod record client and the decoding of its replies.
#include "vorla/dnspod.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "vorla/address.h"
#include "vorla/json_reply.h"
#include "vorla/record_choice.h"

namespace vorla {
namespace {

using Json = nlohmann::json;

constexpr char kSuccess[] = "1";
constexpr char kLoginFailed[] = "-1";
// "记录线路错误": the line is not one the zone's plan offers.
constexpr char kLineInvalid[] = "26";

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

// Reads a reply in one pass over its JSON events, straight into the reply
// records, without building a document first. A key fills the field of its
// exact name or, when the object has no key of that exact name, the field
// it equals without regard to ASCII case. The first value of the wrong type
// ends the reading with a decoding error.
class ReplyReader : public nlohmann::json_sax<Json> {
 public:
  // `records` is null for a reply whose records are not read; of its status
  // only the code is read then.
  ReplyReader(ReplyStatus* status, std::vector<RecordInfo>* records)
      : status_(status), records_(records) {}

  const Error& error() const { return error_; }

  bool null() override { return scalar(Json::value_t::null, nullptr); }
  bool boolean(bool) override { return scalar(Json::value_t::boolean, nullptr); }
  bool number_integer(number_integer_t) override { return number(); }
  bool number_unsigned(number_unsigned_t) override { return number(); }
  bool number_float(number_float_t, const string_t&) override { return number(); }
  bool binary(binary_t&) override { return scalar(Json::value_t::binary, nullptr); }
  bool string(string_t& value) override { return scalar(Json::value_t::string, &value); }

  bool start_object(std::size_t) override {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (stack_.empty()) return stack_.push_back({kReply}), true;
    switch (expectation()) {
      case kStatusObject:
        return stack_.push_back({kStatus}), true;
      case kRecordElement:
        if (!addRecord()) return false;
        stack_.push_back({kRecord});
        return true;
      case kSkipValue:
      case kTextIfText:
        return skipDepth_ = 1, true;
      default:
        return mismatch(Json::value_t::object);
    }
  }
  bool end_object() override {
    if (skipDepth_ > 0) return --skipDepth_, true;
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (stack_.empty()) return topLevel(Json::value_t::array);
    switch (expectation()) {
      case kRecordsArray:
        records_->clear();
        stack_.push_back({kRecords});
        return true;
      case kSkipValue:
      case kTextIfText:
        return skipDepth_ = 1, true;
      default:
        return mismatch(Json::value_t::array);
    }
  }
  bool end_array() override {
    if (skipDepth_ > 0) return --skipDepth_, true;
    stack_.pop_back();
    return true;
  }

  bool key(string_t& name) override {
    if (skipDepth_ > 0) return true;
    pendingText_ = nullptr;
    pending_ = kSkipValue;
    switch (stack_.back().context) {
      case kReply:
        if (claim(0, "status", name)) {
          pending_ = kStatusObject;
        } else if (records_ != nullptr && claim(1, "records", name)) {
          pending_ = kRecordsArray;
        }
        break;
      case kStatus:
        textField(kStatusFields, status_, name);
        // In an update reply only the code counts; the other fields are read
        // for the log when they are text, and otherwise ignored.
        if (records_ == nullptr && pending_ == kTextValue && pendingText_ != &status_->code) {
          pending_ = kTextIfText;
        }
        break;
      case kRecord:
        textField(kRecordFields, &records_->back(), name);
        break;
      default:
        break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (!error_) error_ = Error(std::string("cannot decode reply: ") + e.what());
    return false;
  }

 private:
  enum Context { kReply, kStatus, kRecords, kRecord };
  struct Frame {
    Context context;
    uint32_t exact = 0;  // bit i: field i was set by a key of its exact name
  };
  enum Expectation {
    kTextValue,
    kTextIfText,  // read when text, else skipped
    kStatusObject,
    kRecordsArray,
    kRecordElement,
    kSkipValue
  };
  template <typename Record>
  using Field = std::pair<std::string_view, std::string Record::*>;

  static constexpr Field<ReplyStatus> kStatusFields[] = {
      {"code", &ReplyStatus::code},
      {"message", &ReplyStatus::message},
      {"created_at", &ReplyStatus::created_at},
  };
  static constexpr Field<RecordInfo> kRecordFields[] = {
      {"id", &RecordInfo::id},
      {"ttl", &RecordInfo::ttl},
      {"value", &RecordInfo::value},
      {"enabled", &RecordInfo::enabled},
      {"status", &RecordInfo::status},
      {"updated_on", &RecordInfo::updated_on},
      {"name", &RecordInfo::name},
      {"line", &RecordInfo::line},
      {"line_id", &RecordInfo::line_id},
      {"type", &RecordInfo::type},
      {"monitor_status", &RecordInfo::monitor_status},
      {"remark", &RecordInfo::remark},
      {"use_aqb", &RecordInfo::use_aqb},
      {"mx", &RecordInfo::mx},
  };

  enum Match { kOtherField, kClaimed, kShadowed };

  // Whether key `name` sets field number `index`, called `field`, of the
  // current object: it does when it is the field's exact name, or equal to
  // it without regard to case while no exact key has set the field (else
  // the key is shadowed and its value skipped).
  Match match(int index, std::string_view field, std::string_view name) {
    uint32_t bit = uint32_t{1} << index;
    if (name == field) {
      stack_.back().exact |= bit;
    } else if (!equalsFoldingAscii(name, field)) {
      return kOtherField;
    } else if (stack_.back().exact & bit) {
      return kShadowed;
    }
    pendingField_ = field;
    return kClaimed;
  }
  bool claim(int index, std::string_view field, std::string_view name) {
    return match(index, field, name) == kClaimed;
  }

  // Points the value about to be read at the field of `record` that key
  // `name` sets, if any. At most one field equals a key without regard to
  // case, so the search ends at the first that does.
  template <typename Record, size_t N>
  void textField(const Field<Record> (&fields)[N], Record* record, std::string_view name) {
    for (size_t i = 0; i < N; ++i) {
      if (fields[i].first.size() != name.size()) continue;
      switch (match(static_cast<int>(i), fields[i].first, name)) {
        case kOtherField:
          continue;
        case kClaimed:
          pending_ = kTextValue;
          pendingText_ = &(record->*fields[i].second);
          return;
        case kShadowed:
          return;
      }
    }
  }

  // What the value about to be read is for.
  Expectation expectation() const {
    return stack_.back().context == kRecords ? kRecordElement : pending_;
  }

  bool number() { return scalar(Json::value_t::number_integer, nullptr); }

  bool scalar(Json::value_t type, std::string* text) {
    if (skipDepth_ > 0) return true;
    if (stack_.empty()) return topLevel(type);
    Expectation want = expectation();
    if (want == kSkipValue) return true;
    if (type == Json::value_t::null) {
      if (want == kRecordsArray) records_->clear();
      if (want == kRecordElement) return addRecord();
      return true;
    }
    if ((want == kTextValue || want == kTextIfText) && text != nullptr) {
      *pendingText_ = std::move(*text);
      return true;
    }
    if (want == kTextIfText) return true;
    return mismatch(type);
  }

  // Starts the next element of the records array, unless there are too many.
  bool addRecord() {
    if (records_->size() >= kMaxRecords) {
      error_ = Error("cannot decode reply: more than " + std::to_string(kMaxRecords) + " records");
      return false;
    }
    records_->emplace_back();
    return true;
  }

  bool topLevel(Json::value_t type) {
    if (type == Json::value_t::null) return true;
    error_ = Error(std::string("cannot decode reply: top level is a ") + JsonTypeName(type) +
                   ", not an object");
    return false;
  }

  bool mismatch(Json::value_t got) {
    const char* where = "reply";
    const char* want = "string";
    std::string field(pendingField_);
    switch (expectation()) {
      case kStatusObject:
        want = "object";
        break;
      case kRecordsArray:
        want = "array";
        break;
      case kRecordElement:
        want = "object";
        field = "records[]";
        break;
      default:
        where = stack_.back().context == kStatus ? "status" : "record";
        break;
    }
    error_ = Error(std::string("cannot decode reply: ") + where + "." + field + " is a " +
                   JsonTypeName(got) + ", not a " + want);
    return false;
  }

  ReplyStatus* status_;
  std::vector<RecordInfo>* records_;
  std::vector<Frame> stack_;
  Expectation pending_ = kSkipValue;
  std::string* pendingText_ = nullptr;
  std::string_view pendingField_;  // the field the pending value is for
  int skipDepth_ = 0;              // nesting depth inside a value that is not read
  Error error_;
};

// Reads `body` into `status` and, when not null, `records`.
Error readReply(std::string_view body, ReplyStatus* status, std::vector<RecordInfo>* records) {
  ReplyReader reader(status, records);
  return ReadJson(body, reader);
}

}  // namespace

bool IsAccountRefusal(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"-1", "-2", "-8", "83", "85", "-99", "98"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

std::pair<RecordList, Error> DecodeRecordList(std::string_view body) {
  RecordList list;
  if (Error err = readReply(body, &list.status, &list.records)) return {RecordList(), err};
  return {std::move(list), Error()};
}

std::pair<DdnsReply, Error> DecodeDdnsReply(std::string_view body) {
  DdnsReply reply;
  if (Error err = readReply(body, &reply.status, nullptr)) return {DdnsReply(), err};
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

DNSPod::DNSPod(std::string loginToken, std::string apiUrl, HttpClient& http, Clock& clock)
    : DNSPod(std::move(loginToken), std::move(apiUrl), http, std::make_unique<ApiRules>(clock),
             nullptr) {}

DNSPod::DNSPod(std::string loginToken, std::string apiUrl, HttpClient& http, ApiRules& rules)
    : DNSPod(std::move(loginToken), std::move(apiUrl), http, nullptr, &rules) {}

DNSPod::DNSPod(std::string loginToken, const std::string& apiUrl, HttpClient& http,
               std::unique_ptr<ApiRules> ownRules, ApiRules* sharedRules)
    : ownRules_(std::move(ownRules)),
      LoginToken(std::move(loginToken)),
      Rules(sharedRules != nullptr ? *sharedRules : *ownRules_),
      listUrl_(apiUrl + "/Record.List"),
      ddnsUrl_(apiUrl + "/Record.Ddns"),
      modifyUrl_(apiUrl + "/Record.Modify"),
      http_(http),
      epoch_(Rules.Epoch()) {}

Form DNSPod::publicRequest() const { return Form{{"login_token", LoginToken}, {"format", "json"}}; }

void DNSPod::observe(const ReplyStatus& status) {
  ReplyKind kind = status.code == kSuccess         ? ReplyKind::kSuccess
                   : status.code == kLoginFailed   ? ReplyKind::kLoginRefused
                   : IsAccountRefusal(status.code) ? ReplyKind::kRefused
                                                   : ReplyKind::kOther;
  Rules.Observe(epoch_, kind, status.code, status.message);
}

Error DNSPod::GetRecordList(const std::string& domain) {
  Form form = publicRequest();
  form["domain"] = domain;
  if (Error refused = Rules.Admit()) return refused;
  auto [body, err] = http_.PostFormRequest(listUrl_, form);
  if (err) return err;
  auto [list, decodeErr] = DecodeRecordList(body);
  if (decodeErr) return decodeErr;
  observe(list.status);
  if (list.status.code != kSuccess) return Error(list.status.message);
  RecordList.Store(domain, std::make_shared<const vorla::RecordList>(std::move(list)));
  return Error();
}

std::pair<std::vector<DnsRecord>, Error> DNSPod::ListRecords(const std::string& zone,
                                                             const std::string& name,
                                                             const std::string& type) {
  if (Error err = GetRecordList(zone)) return {{}, err};
  std::shared_ptr<const vorla::RecordList> list = RecordList.Find(zone);
  std::vector<DnsRecord> records;
  for (const RecordInfo& r : list->records) {
    // A record without an id cannot be set.
    if (r.name != name || r.type != type || r.id.empty()) continue;
    records.push_back(DnsRecord{zone, name, type, r.id, r.value, r.line, r.line_id, r.ttl,
                                r.enabled != "0", r.remark});
  }
  return {std::move(records), Error()};
}

std::pair<DnsRecord, Error> DNSPod::FindRecord(const std::string& zone, const std::string& name,
                                               const std::string& type) {
  return vorla::FindRecord(*this, zone, name, type);
}

Error DNSPod::SetRecordValue(const DnsRecord& record, const std::string& value) {
  Form form = publicRequest();
  form["domain"] = record.zone;
  form["record_id"] = record.id;
  form["sub_domain"] = record.name;
  form["record_line"] = record.line;
  form["value"] = value;
  bool modify = record.type != "A";
  if (modify) {
    // Record.Modify replaces the whole record: keep its type, line, TTL and
    // status (left out, the status becomes "enable").
    form["record_type"] = record.type;
    form["ttl"] = record.ttl;
    form["status"] = record.enabled ? "enable" : "disable";
  }
  if (Error refused = Rules.Admit()) return refused;
  auto [body, err] = http_.PostFormRequest(modify ? modifyUrl_ : ddnsUrl_, form);
  if (err) return err;
  auto [reply, decodeErr] = DecodeDdnsReply(body);
  if (decodeErr) return decodeErr;
  observe(reply.status);
  if (reply.status.code == kLineInvalid) {
    return Error("update record error: the zone's plan has no line " +
                 SanitizeForLog(record.line, 64));
  }
  if (reply.status.code != kSuccess) return Error("update record error");
  return Error();
}

Error DNSPod::SetDdnsRecord(const std::string& domain, const std::string& subDomain,
                            const std::string& value, bool* updated, const std::string& type) {
  if (updated != nullptr) *updated = false;
  auto [record, err] = FindRecord(domain, subDomain, type);
  if (err) return err;
  if (SameAddress(record.value, value)) return Error();
  if (Error setErr = SetRecordValue(record, value)) return setErr;
  if (updated != nullptr) *updated = true;
  return Error();
}

}  // namespace vorla
