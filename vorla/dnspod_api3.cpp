// The API 3.0 client and the decoding of its replies.
#include "vorla/dnspod_api3.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "vorla/json_reply.h"

namespace vorla {
namespace {

using Json = nlohmann::json;

constexpr char kService[] = "dnspod";
// Api3ErrorKind leaves this code out of those that pause the API, because call() answers it by
// correcting the clock offset and sending again.
constexpr char kSignatureExpire[] = "AuthFailure.SignatureExpire";
constexpr char kNoDataOfRecord[] = "ResourceNotFound.NoDataOfRecord";
constexpr char kRecordExists[] = "InvalidParameter.DomainRecordExist";
constexpr char kRecordLineInvalid[] = "InvalidParameter.RecordLineInvalid";

// Reads a reply in one pass over its JSON events straight into an
// Api3Reply, skipping whatever is not read.
class Api3Reader : public nlohmann::json_sax<Json> {
 public:
  // `reply` is written while events arrive, so a failed parse can leave it half filled;
  // DecodeApi3Reply then returns a fresh one instead.
  explicit Api3Reader(Api3Reply* reply) : reply_(reply) {}

  const Error& error() const { return error_; }
  // Set on entering the Response object. A document without one, or with "Response": null, still
  // parses to its end, and this flag is what tells it from an empty Response.
  bool sawResponse() const { return sawResponse_; }

  bool null() override { return scalar(Json::value_t::null, nullptr, nullptr); }
  bool boolean(bool) override { return scalar(Json::value_t::boolean, nullptr, nullptr); }
  // Integers from 0 are passed on in the same form as number_unsigned's. A negative one goes on
  // without a pointer, so it fails where a whole number is expected but passes under an ignored
  // key.
  bool number_integer(number_integer_t value) override {
    if (value < 0) return scalar(Json::value_t::number_integer, nullptr, nullptr);
    uint64_t whole = static_cast<uint64_t>(value);
    return scalar(Json::value_t::number_unsigned, nullptr, &whole);
  }
  bool number_unsigned(number_unsigned_t value) override {
    uint64_t whole = value;
    return scalar(Json::value_t::number_unsigned, nullptr, &whole);
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(Json::value_t::number_float, nullptr, nullptr);
  }
  bool binary(binary_t&) override { return scalar(Json::value_t::binary, nullptr, nullptr); }
  bool string(string_t& value) override { return scalar(Json::value_t::string, &value, nullptr); }

  // An accepted container either pushes onto stack_ or raises skipDepth_, and its end event undoes
  // that same one. Under an ignored key, {"a":[1]} takes the depth through 1, 2, 1, 0, and reading
  // resumes in the context still on top of the stack.
  bool start_object(std::size_t) override {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (stack_.empty()) return stack_.push_back(kTop), true;
    // Array elements have no key of their own, so they are handled before the switch: pending_ may
    // still hold what the last key of the previous record asked for.
    if (stack_.back() == kRecords) {
      // Checked before the record is added, so the list never grows beyond kMaxRecords; returning
      // false from an event stops the parser.
      if (reply_->RecordList.size() >= kMaxRecords) {
        error_ =
            Error("cannot decode reply: more than " + std::to_string(kMaxRecords) + " records");
        return false;
      }
      reply_->RecordList.emplace_back();
      return stack_.push_back(kRecord), true;
    }
    switch (pending_) {
      case kResponseObject:
        sawResponse_ = true;
        return stack_.push_back(kResponse), true;
      case kErrorObject:
        return stack_.push_back(kError), true;
      case kSkip:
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
    if (stack_.empty() || stack_.back() == kRecords) return mismatch(Json::value_t::array);
    switch (pending_) {
      case kRecordsArray:
        // A repeated RecordList key starts the list over, so the last array replaces an earlier
        // one instead of being joined to it.
        reply_->RecordList.clear();
        return stack_.push_back(kRecords), true;
      case kSkip:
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

  // The enclosing object and the name together decide what the next value must be and where it
  // goes: RecordId directly in Response fills the reply's field, inside a record that record's.
  // Starting from kSkip lets an unlisted key carry a value of whatever type.
  bool key(string_t& name) override {
    if (skipDepth_ > 0) return true;
    pending_ = kSkip;
    field_ = name;
    switch (stack_.back()) {
      case kTop:
        if (name == "Response") pending_ = kResponseObject;
        break;
      case kResponse:
        if (name == "Error") pending_ = kErrorObject;
        if (name == "RecordList") pending_ = kRecordsArray;
        if (name == "RequestId") text(&reply_->RequestId);
        if (name == "RecordId") whole(&reply_->RecordId);
        break;
      case kError:
        if (name == "Code") text(&reply_->ErrorCode);
        if (name == "Message") text(&reply_->ErrorMessage);
        break;
      case kRecord: {
        // text() and whole() keep pointers into this element. The next value event uses them up,
        // before another emplace_back can move the vector's elements.
        Api3Record& r = reply_->RecordList.back();
        if (name == "RecordId") whole(&r.RecordId);
        if (name == "TTL") whole(&r.TTL);
        if (name == "Name") text(&r.Name);
        if (name == "Type") text(&r.Type);
        if (name == "Value") text(&r.Value);
        if (name == "Line") text(&r.Line);
        if (name == "LineId") text(&r.LineId);
        if (name == "Status") text(&r.Status);
        if (name == "Remark") text(&r.Remark);
        break;
      }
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
  enum Context { kTop, kResponse, kError, kRecords, kRecord };
  enum Expectation { kSkip, kText, kWhole, kResponseObject, kErrorObject, kRecordsArray };

  void text(std::string* target) {
    pending_ = kText;
    text_ = target;
  }
  void whole(uint64_t* target) {
    pending_ = kWhole;
    whole_ = target;
  }

  // At most one of `text` and `whole` is set, and only for a value of that form, so a field is
  // filled only by its own kind. The order of the tests matters: skipped values pass first, array
  // elements are judged without pending_, and a null then leaves the field as it was.
  bool scalar(Json::value_t type, std::string* text, const uint64_t* whole) {
    if (skipDepth_ > 0) return true;
    if (stack_.empty()) return mismatch(type);
    if (stack_.back() == kRecords) {
      return type == Json::value_t::null || mismatch(type);  // a null record is no record
    }
    if (pending_ == kSkip || type == Json::value_t::null) return true;
    if (pending_ == kText && text != nullptr) {
      *text_ = std::move(*text);
      return true;
    }
    if (pending_ == kWhole && whole != nullptr) {
      *whole_ = *whole;
      return true;
    }
    return mismatch(type);
  }

  bool mismatch(Json::value_t got) {
    if (stack_.empty()) {
      error_ = Error(std::string("cannot decode reply: top level is a ") + JsonTypeName(got) +
                     ", not an object");
      return false;
    }
    const char* want = "object";
    std::string where = field_;
    // field_ holds the last key read, which after the first record is a key inside that record, so
    // a bad element is reported under the array's name instead.
    if (stack_.back() == kRecords) {
      where = "RecordList[]";
    } else if (pending_ == kRecordsArray) {
      want = "array";
    } else if (pending_ == kText) {
      want = "string";
    } else if (pending_ == kWhole) {
      want = "whole number";
    }
    error_ = Error("cannot decode reply: " + where + " is a " + JsonTypeName(got) + ", not a " +
                   (got == Json::value_t::number_integer && pending_ == kWhole
                        ? std::string("number from 0")
                        : std::string(want)));
    return false;
  }

  Api3Reply* reply_;
  std::vector<Context> stack_;
  Expectation pending_ = kSkip;
  std::string* text_ = nullptr;
  uint64_t* whole_ = nullptr;
  std::string field_;
  int skipDepth_ = 0;
  bool sawResponse_ = false;
  Error error_;
};

// substr cuts the count to what is there, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// `fields` as the request's JSON body; a name or value that is not UTF-8
// cannot be sent.
std::pair<std::string, Error> encode(const Json& fields) {
  // dump() throws on invalid UTF-8. The callers encode before they use call(), so such a request
  // is neither counted by the rules nor sent.
  try {
    return {fields.dump(), Error()};
  } catch (const Json::exception& e) {
    return {std::string(), Error("cannot encode request: " + SanitizeForLog(e.what()))};
  }
}

}  // namespace

std::pair<Api3Reply, Error> DecodeApi3Reply(std::string_view body) {
  Api3Reply reply;
  Api3Reader reader(&reply);
  if (Error err = ReadJson(body, reader)) return {Api3Reply(), err};
  if (!reader.sawResponse()) return {Api3Reply(), Error("cannot decode reply: no Response")};
  return {std::move(reply), Error()};
}

// Api3ErrorKind uses this to keep a refusal of one domain from pausing the others, and
// Api3FailureReason to name the zone. An empty code matches nothing.
bool IsDomainRefusal(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "AuthFailure.UnauthorizedOperation",     "FailedOperation.NotDomainOwner",
      "FailedOperation.DomainIsLocked",        "FailedOperation.DomainIsSpam",
      "InvalidParameterValue.DomainNotExists", "InvalidParameter.DomainInvalid",
  };
  return startsWith(code, "UnauthorizedOperation") || startsWith(code, "OperationDenied") ||
         std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

ReplyKind Api3ErrorKind(std::string_view code) {
  if (code.empty()) return ReplyKind::kSuccess;
  // Must come before the prefix test below: AuthFailure.UnauthorizedOperation also starts with
  // "AuthFailure." and would otherwise count as a refused login and pause the requests for all
  // zones.
  if (IsDomainRefusal(code)) return ReplyKind::kOther;
  if ((startsWith(code, "AuthFailure.") && code != kSignatureExpire) ||
      code == "FailedOperation.LoginFailed" || code == "FailedOperation.LoginAreaNotAllowed") {
    return ReplyKind::kLoginRefused;
  }
  if (startsWith(code, "RequestLimitExceeded") || code == "FailedOperation.FrequencyLimit" ||
      code == "LimitExceeded.FailedLoginLimitExceeded" ||
      code == "InvalidParameter.AccountIsBanned") {
    return ReplyKind::kRefused;
  }
  // AuthFailure.SignatureExpire and ResourceNotFound.NoDataOfRecord end here too; they neither
  // start a pause nor reset its doubling.
  return ReplyKind::kOther;
}

// Each outside piece is cut on its own, the message to SanitizeForLog's default and the others to
// 64 bytes, so a long message cannot push the RequestId off the end.
std::string Api3FailureReason(const Api3Reply& reply, const std::string& zone,
                              const std::string& line) {
  std::string reason = SanitizeForLog(reply.ErrorCode, 64);
  if (IsDomainRefusal(reply.ErrorCode)) {
    reason += " (this key may not change " + SanitizeForLog(zone, 64) + ")";
  }
  if (reply.ErrorCode == kRecordLineInvalid && !line.empty()) {
    reason += " (the zone's plan has no line " + SanitizeForLog(line, 64) + ")";
  }
  reason += ": " + SanitizeForLog(reply.ErrorMessage);
  if (!reply.RequestId.empty())
    reason += " (RequestId " + SanitizeForLog(reply.RequestId, 64) + ")";
  return reason;
}

DNSPodApi3::DNSPodApi3(std::string secretId, std::string secretKey, const std::string& apiUrl,
                       HttpClient& http, ApiRules& rules, ServerClock& serverClock, Clock& clock)
    : secretId_(std::move(secretId)),
      secretKey_(std::move(secretKey)),
      endpoint_(apiUrl, kService, kApi3Version),
      http_(http),
      rules_(rules),
      serverClock_(serverClock),
      clock_(clock),
      epoch_(rules.Epoch()) {}

std::pair<Api3Reply, Error> DNSPodApi3::call(const char* action, const std::string& zone,
                                             const std::string& body, bool* sent) {
  for (int attempt = 0;; ++attempt) {
    if (Error refused = rules_.Admit()) return {Api3Reply(), refused};
    if (sent != nullptr) *sent = true;
    std::time_t local = clock_.WallTime();
    auto [response, err] = PostApi3(http_, endpoint_, secretId_, secretKey_, action,
                                    local + serverClock_.Offset(), body);
    if (err) return {Api3Reply(), err};
    if (response.status != 200) {
      return {Api3Reply(), Error("HTTP status " + std::to_string(response.status))};
    }
    auto [reply, decodeErr] = DecodeApi3Reply(response.body);
    if (decodeErr) return {Api3Reply(), decodeErr};
    if (reply.ErrorCode == kSignatureExpire && attempt == 0 && response.date >= 0) {
      // DNSPod's time, from now on; this request once more at once.
      std::string warning = LearnServerTime(serverClock_, response, local);
      if (!warning.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        warnings_.push_back(warning);
      }
      continue;
    }
    rules_.Observe(epoch_, Api3ErrorKind(reply.ErrorCode), reply.ErrorCode, reply.ErrorMessage,
                   reply.RequestId);
    Error failed;
    if (reply.ErrorCode == kNoDataOfRecord) {
      failed = Error(kRecordNotFound);
    } else if (!reply.ErrorCode.empty()) {
      failed = Error(Api3FailureReason(reply, zone));
    }
    return {std::move(reply), failed};
  }
}

std::pair<std::vector<DnsRecord>, Error> DNSPodApi3::ListRecords(const std::string& zone,
                                                                 const std::string& name,
                                                                 const std::string& type) {
  auto [body, encodeErr] = encode({{"Domain", zone}, {"Subdomain", name}, {"RecordType", type}});
  if (encodeErr) return {{}, encodeErr};
  auto [reply, err] = call("DescribeRecordList", zone, body);
  if (IsRecordNotFound(err)) return {{}, Error()};
  if (err) return {{}, err};
  std::vector<DnsRecord> records;
  for (const Api3Record& r : reply.RecordList) {
    // Only exact matches are kept, whatever else the reply lists.
    if (r.Name != name || r.Type != type) continue;
    // The id and TTL become decimal text, which SetRecordValue turns back into numbers. Only
    // "DISABLE" marks a record as disabled, so one with an empty Status counts as enabled.
    records.push_back(DnsRecord{zone, name, type, std::to_string(r.RecordId), r.Value, r.Line,
                                r.LineId, std::to_string(r.TTL), r.Status != "DISABLE", r.Remark});
  }
  return {std::move(records), Error()};
}

Error DNSPodApi3::SetRecordValue(const DnsRecord& record, const std::string& value) {
  auto [body, encodeErr] = encode({{"Domain", record.zone},
                                   {"SubDomain", record.name},
                                   {"RecordId", std::strtoull(record.id.c_str(), nullptr, 10)},
                                   {"RecordLine", record.line},
                                   {"RecordLineId", record.lineId},
                                   {"Value", value},
                                   {"Ttl", std::strtoull(record.ttl.c_str(), nullptr, 10)}});
  if (encodeErr) return encodeErr;
  auto [reply, err] = call("ModifyDynamicDNS", record.zone, body);
  // call() builds its reason without a line, so it is built again here with the record's. A
  // failure before decoding comes with an empty ErrorCode and falls through to err.
  if (reply.ErrorCode == kRecordLineInvalid) {
    return Error(Api3FailureReason(reply, record.zone, record.line));
  }
  return err;
}

// Taking the list and emptying it under one lock hands each warning out once.
std::vector<std::string> DNSPodApi3::TakeWarnings() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(warnings_, {});
}

CreateResult DNSPodApi3::CreateRecord(const DnsRecord& wanted) {
  const std::string line = wanted.line.empty() ? "默认" : wanted.line;
  Json fields = {{"Domain", wanted.zone},
                 {"SubDomain", wanted.name},
                 {"RecordType", wanted.type},
                 {"RecordLine", line},
                 {"Value", wanted.value}};
  if (line == "默认") fields["RecordLineId"] = "0";
  if (!wanted.remark.empty()) fields["Remark"] = wanted.remark;
  auto [body, encodeErr] = encode(fields);
  if (encodeErr) return {CreateOutcome::kNotSent, encodeErr};
  bool sent = false;
  auto [reply, err] = call("CreateRecord", wanted.zone, body, &sent);
  if (!sent) return {CreateOutcome::kNotSent, err};
  // The codes are tested before err because call() sets err for an error code as well. An err that
  // is left after these tests has no code behind it, so whether the record was made is not known.
  if (reply.ErrorCode == kRecordExists) return {CreateOutcome::kExists, err};
  if (reply.ErrorCode == kRecordLineInvalid) {
    return {CreateOutcome::kRefused, Error(Api3FailureReason(reply, wanted.zone, line))};
  }
  if (!reply.ErrorCode.empty()) return {CreateOutcome::kRefused, err};
  // 0 is the field's default, so here it means an accepted request whose reply named no record.
  if (err || reply.RecordId == 0) {
    return {CreateOutcome::kUnknown, err ? err : Error("CreateRecord: no RecordId in the reply")};
  }
  return {CreateOutcome::kCreated, Error()};
}

}  // namespace vorla
