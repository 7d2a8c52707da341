/*
 * Tests the API 3.0 client from its pure functions up to a whole pass. Reply decoding and
 * error-code classification are checked first, on tables of literal input. The fixture then sends
 * real requests to a mock service, finding a record and passing what it found to the call that
 * changes it. The last tests run full passes and compare the log, the status line and the events.
 * The fixture's HTTP client, pause rules and learned clock offset can be shared by several clients
 * in a test, so a refusal met by one can stop another.
 */
#include "vorla/dnspod_api3.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/mock_api3.h"
#include "vorla/pass.h"
#include "vorla/record_choice.h"

namespace vorla {
namespace {

using testing_support::Api3Failure;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::MockApi3;

// Unknown members such as Weight or Extra are ignored, and a null field counts as absent. A null
// entry in RecordList is skipped, so [null,{...}] decodes to one record. A wrong type is an error
// and is not converted: a RecordId of "7" fails although the text is a number.
TEST(DecodeApi3Reply, Rules) {
  struct Case {
    const char* body;
    const char* error;  // empty: decodes
    // The service's own error code. A reply that carries one still decodes, so error is empty on
    // such a row and the code is found in the reply.
    const char* code;
    size_t records;
  } cases[] = {
      {R"({"Response":{"RecordCountInfo":{"TotalCount":1},"RecordList":[{"RecordId":7,"Name":"home",
          "Type":"A","Value":"192.0.2.1","Line":"默认","LineId":"0","TTL":600,"Status":"ENABLE",
          "Weight":null,"MX":0,"DefaultNS":false,"Extra":{"a":[1]}}],"RequestId":"r"}})",
       "", "", 1},
      {R"({"Response":{"Error":{"Code":"AuthFailure.SecretIdNotFound","Message":"密钥不存在。"},
          "RequestId":"r"}})",
       "", "AuthFailure.SecretIdNotFound", 0},
      {R"({"Response":{"RecordId":7,"RequestId":"r"}})", "", "", 0},
      {R"({"Response":{"RecordList":[null,{"Name":null,"TTL":null}]},"Other":[]})", "", "", 1},
      {R"({"Response":{"RecordList":[{"RecordId":"7"}]}})",
       "cannot decode reply: RecordId is a string, not a whole number", "", 0},
      {R"({"Response":{"RecordList":[{"TTL":-1}]}})",
       "cannot decode reply: TTL is a number, not a number from 0", "", 0},
      {R"({"Response":{"RecordList":[{"TTL":1.5}]}})",
       "cannot decode reply: TTL is a number, not a whole number", "", 0},
      {R"({"Response":{"RecordList":[{"Name":7}]}})",
       "cannot decode reply: Name is a number, not a string", "", 0},
      {R"({"Response":{"Error":{"Code":5}}})",
       "cannot decode reply: Code is a number, not a string", "", 0},
      {R"({"Response":{"RecordList":{}}})",
       "cannot decode reply: RecordList is a object, not a array", "", 0},
      {R"({"Response":{"RecordList":[1]}})",
       "cannot decode reply: RecordList[] is a number, not a object", "", 0},
      {R"({"Response":[]})", "cannot decode reply: Response is a array, not a object", "", 0},
      {R"({"response":{}})", "cannot decode reply: no Response", "", 0},
      {"[]", "cannot decode reply: top level is a array, not an object", "", 0},
      {"null", "cannot decode reply: top level is a null, not an object", "", 0},
  };
  for (const Case& c : cases) {
    auto [reply, err] = DecodeApi3Reply(c.body);
    EXPECT_EQ(c.error, err.message()) << c.body;
    // Rows meant to fail stop here, so their code and records columns are not compared.
    if (err) continue;
    EXPECT_EQ(c.code, reply.ErrorCode) << c.body;
    EXPECT_EQ(c.records, reply.RecordList.size()) << c.body;
  }
  // Decodes the first row again to check field values, which the table does not hold. The record
  // is copied out because the decoded reply is a temporary that ends with this statement.
  Api3Record r = DecodeApi3Reply(cases[0].body).first.RecordList.at(0);
  EXPECT_EQ(7u, r.RecordId);
  EXPECT_EQ(600u, r.TTL);
  EXPECT_EQ("默认", r.Line);
  EXPECT_EQ("0", r.LineId);
  EXPECT_EQ("ENABLE", r.Status);

  EXPECT_TRUE(DecodeApi3Reply(R"({"Response":)").second);  // malformed
  std::string many = R"({"Response":{"RecordList":[)";
  // Running up to and including kMaxRecords gives one record more than the limit. The first entry
  // goes without a comma, so the list is valid JSON and only its length can be refused.
  for (size_t i = 0; i <= kMaxRecords; ++i) many += i == 0 ? "{}" : ",{}";
  EXPECT_EQ("cannot decode reply: more than 10000 records",
            DecodeApi3Reply(many + "]}}").second.message());
}

// The key, the account or the rate refused pause every request; one domain
// refused to this key fails that record only.
TEST(Api3ErrorKind, WhichCodesPause) {
  // The part of a code before the dot does not settle its kind. Two AuthFailure codes refuse the
  // login, but AuthFailure.SignatureExpire is kOther, since a wrong clock can be put right and
  // must not pause the API. Likewise FailedOperation alone is kOther while
  // FailedOperation.LoginFailed pauses.
  struct Case {
    const char* code;
    ReplyKind kind;
    // Expected result of IsDomainRefusal. Rows that set it are all kOther: a code that pauses is
    // not also a domain refusal.
    bool domain = false;
  } cases[] = {
      {"", ReplyKind::kSuccess},
      {"AuthFailure.SecretIdNotFound", ReplyKind::kLoginRefused},
      {"AuthFailure.SignatureFailure", ReplyKind::kLoginRefused},
      {"AuthFailure.SignatureExpire", ReplyKind::kOther},
      {"FailedOperation.LoginFailed", ReplyKind::kLoginRefused},
      {"FailedOperation.LoginAreaNotAllowed", ReplyKind::kLoginRefused},
      {"RequestLimitExceeded", ReplyKind::kRefused},
      {"RequestLimitExceeded.UinLimitExceeded", ReplyKind::kRefused},
      {"FailedOperation.FrequencyLimit", ReplyKind::kRefused},
      {"LimitExceeded.FailedLoginLimitExceeded", ReplyKind::kRefused},
      {"InvalidParameter.AccountIsBanned", ReplyKind::kRefused},
      {"AuthFailure.UnauthorizedOperation", ReplyKind::kOther, true},
      {"UnauthorizedOperation", ReplyKind::kOther, true},
      {"UnauthorizedOperation.DomainNotInAccount", ReplyKind::kOther, true},
      {"OperationDenied.AccessDenied", ReplyKind::kOther, true},
      {"FailedOperation.NotDomainOwner", ReplyKind::kOther, true},
      {"FailedOperation.DomainIsLocked", ReplyKind::kOther, true},
      {"FailedOperation.DomainIsSpam", ReplyKind::kOther, true},
      {"InvalidParameterValue.DomainNotExists", ReplyKind::kOther, true},
      {"InvalidParameter.DomainInvalid", ReplyKind::kOther, true},
      {"ResourceNotFound.NoDataOfRecord", ReplyKind::kOther},
      {"FailedOperation", ReplyKind::kOther},
      {"UnknownParameter", ReplyKind::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.kind, Api3ErrorKind(c.code)) << c.code;
    EXPECT_EQ(c.domain, IsDomainRefusal(c.code)) << c.code;
  }
  // The table marks this code as a domain refusal, so the reason names the domain. The message's
  // trailing newline is dropped, which keeps the reason on one line.
  Api3Reply reply;
  reply.ErrorCode = "UnauthorizedOperation";
  reply.ErrorMessage = "请求未授权。\n";
  reply.RequestId = "6e1c";
  EXPECT_EQ(
      "UnauthorizedOperation (this key may not change example.net): 请求未授权。 (RequestId 6e1c)",
      Api3FailureReason(reply, "example.net"));
}

class DnspodApi3Test : public ::testing::Test {
 protected:
  DnspodApi3Test()
      : mock_(kSecretId, kSecretKey),
        http_(Options()),
        rules_(SystemClock()),
        client_(kSecretId, kSecretKey, mock_.BaseUrl(), http_, rules_, serverClock_) {
    // Both records are named home, so a lookup has to tell them apart by type. They differ in line
    // and TTL too, which shows whether a change sends back the values of the record it found.
    mock_.AddRecord("example.org", {"11", "home", "A", "192.0.2.1", "电信", "1", "120", "10=1"});
    mock_.AddRecord("example.org", {"12", "home", "AAAA", "2409:8a00::1", "默认", "0", "300"});
  }
  vorla::HttpOptions Options() { return Options(mock_.caFile()); }
  static vorla::HttpOptions Options(const std::string& caFile) {
    vorla::HttpOptions options;
    options.caFile = caFile;
    return options;
  }
  // One "A" record, home.example.org, with API 3.0's key and `echoUrl`.
  static Config HomeConfig(const std::string& echoUrl) {
    Config config;
    config.SecretId = kSecretId;
    config.SecretKey = kSecretKey;
    config.IpUrl = echoUrl;
    config.DomainList = {{"example.org", "home"}};
    return config;
  }
  // Everything the mock saw but the Authorization header.
  std::string Seen() {
    std::string all;
    for (const HttpRequest& r : mock_.server().Requests()) {
      all += r.method + " " + r.target + "\n" + r.body + "\n";
      for (const auto& [name, value] : r.headers) {
        if (name != "Authorization") all += name + ": " + value + "\n";
      }
    }
    return all;
  }

  static constexpr char kSecretId[] = "AKIDtestid0123456789";
  static constexpr char kSecretKey[] = "s3zk4iWNDs4fy1fQVEa4kl0vLVJ2633";
  // Declaration order matters, because members are initialised in it: http_ needs the CA file that
  // mock_ provides, and client_ is built from the mock's URL, http_, rules_ and serverClock_.
  MockApi3 mock_;
  HttpClient http_;
  ApiRules rules_;
  ServerClock serverClock_;
  DNSPodApi3 client_;
};

TEST_F(DnspodApi3Test, FindsAndSetsARecordKeepingItsLineAndTtl) {
  for (const char* type : {"A", "AAAA"}) {
    auto [record, err] = FindRecord(client_, "example.org", "home", type);
    ASSERT_FALSE(err) << err.message();
    std::string value = std::string(type) == "A" ? "198.51.100.7" : "2409:8a00::7";
    // The record goes in as FindRecord returned it; its line, line id and TTL are what the change
    // request must repeat beside the new value.
    ASSERT_FALSE(client_.SetRecordValue(record, value));
  }
  std::vector<testing_support::MockRecord> zone = mock_.Zone("example.org");
  EXPECT_EQ("198.51.100.7", zone[0].value);
  EXPECT_EQ("2409:8a00::7", zone[1].value);
  EXPECT_EQ((std::vector<std::string>{}), mock_.Problems());
  // One lookup and one change for each type, with no further request between them.
  EXPECT_EQ((std::vector<std::string>{"DescribeRecordList", "ModifyDynamicDNS",
                                      "DescribeRecordList", "ModifyDynamicDNS"}),
            mock_.Actions());
  std::vector<HttpRequest> requests = mock_.server().Requests();
  // Bodies are compared as exact text, so key order and number format count. The lookup spells its
  // key Subdomain and the change spells it SubDomain. RecordId and Ttl must go out as JSON
  // numbers, although the mock's record was set up with strings.
  EXPECT_EQ(R"({"Domain":"example.org","RecordType":"A","Subdomain":"home"})", requests[0].body);
  EXPECT_EQ(R"({"Domain":"example.org","RecordId":11,"RecordLine":"电信","RecordLineId":"10=1",)"
            R"("SubDomain":"home","Ttl":120,"Value":"198.51.100.7"})",
            requests[1].body);
  // The secret key is for signing only and must not turn up in a target, a body or a header that
  // Seen() collects.
  EXPECT_EQ(std::string::npos, Seen().find(kSecretKey));

  auto [missing, err] = FindRecord(client_, "example.org", "www", "A");
  EXPECT_EQ(kRecordNotFound, err.message());
  // A missing record concerns that record alone, so requests for others may go on.
  EXPECT_FALSE(rules_.Paused());
}

// The service's clock an hour ahead: the first request is refused, the
// client learns the offset from the Date header, signs with it and resends
// the request once; later requests go through at the first try, and the
// clock line is given once.
TEST_F(DnspodApi3Test, ARefusedTimestampIsPutRight) {
  mock_.SetClockOffset(std::chrono::hours(1));
  auto [record, err] = FindRecord(client_, "example.org", "home", "A");
  ASSERT_FALSE(err) << err.message();
  // The refused lookup and its single resend.
  EXPECT_EQ(2u, mock_.server().Requests().size());
  std::vector<std::string> warnings = client_.TakeWarnings();
  ASSERT_EQ(1u, warnings.size());
  // A Date header holds whole seconds, so the offset measured for a lead of 3600 s can come out
  // one second higher.
  EXPECT_TRUE(warnings[0] == "本机时钟与DNSPod相差+3600秒，已按DNSPod的时间签名\n" ||
              warnings[0] == "本机时钟与DNSPod相差+3601秒，已按DNSPod的时间签名\n")
      << warnings[0];
  ASSERT_FALSE(client_.SetRecordValue(record, "198.51.100.7"));
  // Two requests for the lookup plus one for this change: the learned offset is used from the
  // start, so nothing is refused again.
  EXPECT_EQ(3u, mock_.server().Requests().size());
  EXPECT_TRUE(client_.TakeWarnings().empty());
  EXPECT_FALSE(rules_.Paused());

  // Without a Date the service's time cannot be learned: the record fails.
  mock_.SetClockOffset(std::chrono::hours(-5));
  mock_.SetOverride(nullptr);
  testing_support::HttpServer noDate([](const HttpRequest&) {
    return HttpReply::Text(Api3Failure("AuthFailure.SignatureExpire", "签名过期。"));
  });
  DNSPodApi3 other(kSecretId, kSecretKey, noDate.Url(""), http_, rules_, serverClock_);
  // Only the start is compared, up to the first part of the RequestId.
  EXPECT_TRUE(FindRecord(other, "example.org", "home", "A")
                  .second.message()
                  .starts_with("AuthFailure.SignatureExpire: 签名过期。 (RequestId 5b2a9b53-"));
  // With no service time to sign by, the client gives up after one request and does not resend.
  EXPECT_EQ(1u, noDate.Requests().size());
}

TEST_F(DnspodApi3Test, RefusalsPauseAndOtherFailuresDoNot) {
  // Shares rules_ with client_, so the pause this wrong key causes must hold for client_ as well.
  DNSPodApi3 wrongKey(kSecretId, "not the key", mock_.BaseUrl(), http_, rules_, serverClock_);
  EXPECT_TRUE(FindRecord(wrongKey, "example.org", "home", "A").second);
  std::optional<PauseNotice> notice = rules_.TakeNotice();
  ASSERT_TRUE(notice);
  EXPECT_EQ("AuthFailure.SignatureFailure", notice->code);
  EXPECT_TRUE(notice->login);
  EXPECT_EQ("API paused", FindRecord(client_, "example.org", "home", "A").second.message());
  // Still only the refused request: client_ has the right key, but the pause turns its call away
  // before anything is sent.
  EXPECT_EQ(1u, mock_.server().Requests().size());

  struct Case {
    HttpReply reply;
    // Start of the expected message. Empty means that any error will do, as for a body that is not
    // JSON.
    const char* error;
  } cases[] = {
      {HttpReply::Text(Api3Failure("InternalError", "x")), "InternalError: x (RequestId "},
      {HttpReply::Text("{\"Response\":{}}", 500), "HTTP status 500"},
      {HttpReply::Text("<html>", 200), ""},
  };
  for (const Case& c : cases) {
    testing_support::HttpServer server([&](const HttpRequest&) { return c.reply; });
    // Fresh rules for each case. The fixture's rules_ are paused by now and would answer "API
    // paused" before the server was reached.
    ApiRules rules(SystemClock());
    DNSPodApi3 client(kSecretId, kSecretKey, server.Url(""), http_, rules, serverClock_);
    Error err = FindRecord(client, "example.org", "home", "A").second;
    ASSERT_TRUE(err);
    if (c.error[0] != '\0') {
      EXPECT_EQ(c.error, err.message().substr(0, std::string(c.error).size()));
    }
    EXPECT_FALSE(rules.Paused()) << err.message();
  }
}

// An unchanged pass costs the same with API 3.0 as with the legacy API: one
// echo request and nothing sent to DNSPod.
TEST_F(DnspodApi3Test, AnUnchangedPassSendsNothing) {
  testing_support::HttpServer echo(
      [](const HttpRequest&) { return HttpReply::Text("198.51.100.7\n"); });
  Config config = HomeConfig(echo.Url("/"));
  PassState state;
  testing_support::LogCapture log;
  PassServices services{http_, state, log.logger(), rules_};
  UpdateDnspodDdnsRecord(client_, config, services);
  // The first pass costs a lookup and a change. The second must leave the count at 2, though it
  // asks the echo service again.
  EXPECT_EQ(2u, mock_.server().Requests().size());
  UpdateDnspodDdnsRecord(client_, config, services);
  EXPECT_EQ(2u, mock_.server().Requests().size());
  EXPECT_EQ(2u, echo.Requests().size());
  EXPECT_EQ((std::vector<std::string>{"公网IP：198.51.100.7，域名记录：home.example.org，刷新成功",
                                      "公网IP：198.51.100.7，没有变化"}),
            log.NewMessages());
}

// What the service answers a request that breaks its contract (a name it
// does not know, a required one missing, a value of the wrong type) reaches
// the user as that record's failure: its line, the code in the status line
// and in the failed event, with the RequestId; no pause.
TEST_F(DnspodApi3Test, ContractRefusalsAreTheRecordsFailure) {
  testing_support::HttpServer echo(
      [](const HttpRequest&) { return HttpReply::Text("198.51.100.7\n"); });
  // Each case alters one field of the mock's contract. Removing Subdomain makes the client's own
  // key an unknown name; requiring Weight asks for something the client does not send here; making
  // RecordId a string clashes with the number it sends. The first case fails in the lookup, the
  // others in the change, yet the outcome reported is the same.
  struct Case {
    const char* action;
    const char* field;
    std::optional<testing_support::ContractField> contract;  // as the service now has it
    const char* code;
  } cases[] = {
      {"DescribeRecordList", "Subdomain", std::nullopt, "UnknownParameter"},
      {"ModifyDynamicDNS", "Weight", testing_support::ContractField{"integer", true},
       "MissingParameter"},
      {"ModifyDynamicDNS", "RecordId", testing_support::ContractField{"string", true},
       "InvalidParameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A new mock for each case keeps one altered contract from reaching the next.
    testing_support::MockApi3 mock(kSecretId, kSecretKey, /*tls=*/false);
    mock.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
    mock.SetField(c.action, c.field, c.contract);
    DNSPodApi3 client(kSecretId, kSecretKey, mock.BaseUrl(), http_, rules_, serverClock_);
    Config config = HomeConfig(echo.Url("/"));
    PassState state;
    testing_support::LogCapture log;
    PassServices services{http_, state, log.logger(), rules_};
    PassReport report = UpdateDnspodDdnsRecord(client, config, services);
    EXPECT_EQ(
        std::vector<std::string>{"公网IP：198.51.100.7，域名记录：home.example.org，刷新失败"},
        log.NewMessages());
    std::string status = StatusLine(report);
    // Checked as a prefix ending in ": The ", so the rest of the service's wording is left open;
    // the RequestId is looked for separately.
    EXPECT_EQ(0u, status.find("198.51.100.7: 1 of 1 records failed, retrying (home.example.org: " +
                              std::string(c.code) + ": The "))
        << status;
    EXPECT_NE(std::string::npos, status.find(" (RequestId 5b2a9b53-")) << status;
    ASSERT_EQ(1u, report.events.size());
    EXPECT_EQ("failed", report.events[0].event);
    EXPECT_EQ(0u, report.events[0].error.find(std::string(c.code) + ": The "))
        << report.events[0].error;
    // The cases share rules_, so a pause here would also stop the next case's requests.
    EXPECT_FALSE(rules_.Paused());
    EXPECT_EQ(1u, mock.TakeProblems().size());
  }
}

// A name that is not UTF-8 cannot be put in a JSON request: an error of the
// call, never an exception out of the client.
TEST_F(DnspodApi3Test, ANameThatIsNotUtf8IsAnError) {
  // 0xB9 is a UTF-8 continuation byte with no lead byte before it, so the name is invalid from its
  // second byte.
  auto [record, err] = FindRecord(client_, "example.org", "h\xB9\xFA", "A");
  EXPECT_EQ(0u, err.message().find("cannot encode request: ")) << err.message();
  // Built by hand to reach SetRecordValue without a lookup. 0xE9 opens a three-byte sequence, but
  // a dot follows, so the domain is not valid UTF-8.
  DnsRecord bad{"caf\xE9.org", "home", "A", "11", "192.0.2.1", "默认", "0", "600", true};
  EXPECT_EQ(0u,
            client_.SetRecordValue(bad, "198.51.100.7").message().find("cannot encode request"));
  // Encoding fails before the exchange starts, so neither call reaches the service.
  EXPECT_EQ(0u, mock_.server().Requests().size());
}

}  // namespace
}  // namespace vorla
