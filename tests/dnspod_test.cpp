/*
 * Checks the DNSPod client at two levels: the reply decoders on literal JSON, and whole updates
 * against a mock of the service. An update reads the zone with Record.List, picks a record from
 * that reply and sends Record.Ddns for its id, unless the record already holds the address. A
 * failure at either step comes back as an Error. GoogleTest builds a new fixture for each test, so
 * the mock's zones and request log and the client's cached lists build up only within one test.
 */
#include "vorla/dnspod.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/mock_dnspod.h"

namespace vorla {
namespace {

using testing_support::DnspodFailure;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::MockDnspod;
using testing_support::MockRecord;

// Keys match in any letter case, but an exact spelling wins wherever it stands: id "exact" beats
// ID "upper", and the number under Id is then not even checked for its type. Without an exact key
// the last variant counts, so iD "first" followed by ID "last" gives "last". A repeated records
// array replaces the earlier one, leaving two records and not three.
TEST(DecodeRecordList, Rules) {
  // A null is accepted at any level shown and leaves the field empty, and a null element still
  // counts as a record. Any other wrong type fails the whole reply, and the message names the
  // field and the type found.
  struct Case {
    const char* body;
    const char* error;  // empty: decodes
    const char* code;
    size_t records;
    // Despite its name, this is compared with the last record's id, and with the first record's
    // only when the last has none.
    const char* firstId;
  } cases[] = {
      {R"({"status":{"code":"1"},"records":[{"id":"7","ttl":"600"}]})", "", "1", 1, "7"},
      {" \n{\"status\":{\"code\":\"1\"}}\t", "", "1", 0, ""},
      {R"({"STATUS":{"Code":"1"},"Records":[{"ID":"8"}]})", "", "1", 1, "8"},
      {R"({"status":{"code":"1"},"records":[{"ID":"upper","id":"exact"}]})", "", "1", 1, "exact"},
      {R"({"status":{"code":"1"},"records":[{"id":"exact","ID":"upper","Id":7}]})", "", "1", 1,
       "exact"},
      {R"({"status":{"code":"1"},"records":[{"iD":"first","ID":"last"}]})", "", "1", 1, "last"},
      {R"({"records":[{"id":"a"}],"status":{"code":"1"},"records":[{"id":"b"},{"id":"c"}]})", "",
       "1", 2, "c"},
      {R"({"status":null,"records":[null,{"id":null,"weight":5,"extra":{}}]})", "", "", 2, ""},
      {R"({"status":{"code":"1"},"records":null,"domain":{"id":1}})", "", "1", 0, ""},
      {"null", "", "", 0, ""},
      {R"({"records":[{"ttl":600}]})", "cannot decode reply: record.ttl is a number, not a string",
       "", 0, ""},
      {R"({"records":[{"id":{}}]})", "cannot decode reply: record.id is a object, not a string", "",
       0, ""},
      {R"({"records":"none"})", "cannot decode reply: reply.records is a string, not a array", "",
       0, ""},
      {R"({"records":[1]})", "cannot decode reply: reply.records[] is a number, not a object", "",
       0, ""},
      {R"({"status":{"code":1}})", "cannot decode reply: status.code is a number, not a string", "",
       0, ""},
      {R"({"status":"ok"})", "cannot decode reply: reply.status is a string, not a object", "", 0,
       ""},
      {"[]", "cannot decode reply: top level is a array, not an object", "", 0, ""},
      {"\"x\"", "cannot decode reply: top level is a string, not an object", "", 0, ""},
  };
  for (const Case& c : cases) {
    auto [list, err] = DecodeRecordList(c.body);
    EXPECT_EQ(c.error, err.message()) << c.body;
    // The remaining columns mean nothing for a reply that fails to decode, so those rows stop
    // here.
    if (err) continue;
    EXPECT_EQ(c.code, list.status.code) << c.body;
    // Must be an ASSERT: the lines below index into the list, which would be out of bounds if it
    // were shorter than expected.
    ASSERT_EQ(c.records, list.records.size()) << c.body;
    if (c.records > 0) {
      EXPECT_EQ(c.firstId,
                list.records.back().id.empty() ? list.records[0].id : list.records.back().id)
          << c.body;
    }
  }
}

TEST(DecodeRecordList, MalformedJsonFails) {
  // Empty text, an unclosed object, trailing text, a second value after the first, and single
  // quotes.
  for (const char* body : {"", "{", R"({"status":{}} x)", R"({"status":{}}{})", "{'a':1}"}) {
    auto [list, err] = DecodeRecordList(body);
    ASSERT_TRUE(err) << body;
    // Only the start is compared, because the rest of the message is the JSON library's own
    // wording.
    EXPECT_TRUE(err.message().starts_with("cannot decode reply: [json.exception.parse_error"))
        << err.message();
  }
}

// The limit is inclusive: kMaxRecords elements decode, and one more fails the reply and returns no
// records instead of a shortened list.
TEST(DecodeRecordList, AtMostTenThousandRecords) {
  auto body = [](size_t n, const char* element) {
    std::string text = R"({"status":{"code":"1"},"records":[)";
    // The comma goes before each element but the first, so that n elements make valid JSON.
    for (size_t i = 0; i < n; ++i) text += std::string(i ? "," : "") + element;
    return text + "]}";
  };
  // Empty and null elements count towards the limit just as full records do.
  for (const char* element : {"{}", "null", R"({"id":"1","name":"home","type":"A"})"}) {
    auto [full, err] = DecodeRecordList(body(kMaxRecords, element));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(kMaxRecords, full.records.size());
    auto [over, overErr] = DecodeRecordList(body(kMaxRecords + 1, element));
    EXPECT_EQ("cannot decode reply: more than 10000 records", overErr.message()) << element;
    EXPECT_TRUE(over.records.empty());
  }
}

// Of the Record.Ddns reply only status.code is read; any other key, of any
// type and at any level, is ignored.
TEST(DecodeDdnsReply, ReadsOnlyTheStatusCode) {
  struct Case {
    const char* body;
    const char* code;
    const char* error;
  } cases[] = {
      {R"({"status":{"code":"1","message":5,"created_at":[]},"records":7})", "1", ""},
      {R"({"status":{"Code":"17","message":{"a":1}},"record":{"id":8,"value":null}})", "17", ""},
      {R"({"records":[1,2],"status":{"code":"1"}})", "1", ""},
      {R"({"status":{"code":1}})", "",
       "cannot decode reply: status.code is a number, not a string"},
      {R"({"status":[]})", "", "cannot decode reply: reply.status is a array, not a object"},
  };
  for (const Case& c : cases) {
    auto [reply, err] = DecodeDdnsReply(c.body);
    EXPECT_EQ(c.error, err.message()) << c.body;
    // Checked on failed rows too, unlike in the list test: a reply that cannot be decoded must
    // leave the code empty, so that it cannot pass for "1".
    EXPECT_EQ(c.code, reply.status.code) << c.body;
  }
}

class DnspodTest : public ::testing::Test {
 protected:
  DnspodTest() : mock_(kToken), http_(Options()), client_(kToken, mock_.BaseUrl(), http_) {}

  HttpOptions Options() {
    HttpOptions options;
    options.caFile = mock_.caFile();
    options.timeout = std::chrono::seconds(5);
    return options;
  }
  // The record_id of every Record.Ddns the mock received.
  std::vector<std::string> UpdatedIds() {
    std::vector<std::string> ids;
    for (const HttpRequest& r : mock_.server().Requests()) {
      if (r.Path() == "/Record.Ddns") ids.push_back(r.Form()["record_id"]);
    }
    return ids;
  }

  static constexpr char kToken[] = "12,abc";
  // The order of these members matters, since they are constructed as declared: Options() reads
  // the mock's CA file, and the client needs both the mock's URL and http_.
  MockDnspod mock_;
  HttpClient http_;
  DNSPod client_;
};

// Of several records of the name and type, the one on line 默认 is set,
// not the first listed.
TEST_F(DnspodTest, UpdatesTheMatchingARecordOnTheDefaultLine) {
  // Records 1 to 3 are near misses, each differing in one respect: the type, the letter case of
  // the name, and the line. Only record 4 matches in all three.
  mock_.AddRecord("example.org", {"1", "home", "AAAA", "2001:db8::1"});
  mock_.AddRecord("example.org", {"2", "Home", "A", "192.0.2.1"});
  mock_.AddRecord("example.org", {"3", "home", "A", "192.0.2.1", "电信", "10=0"});
  mock_.AddRecord("example.org", {"4", "home", "A", "192.0.2.1"});
  ASSERT_FALSE(client_.SetDdnsRecord("example.org", "home", "198.51.100.9"));
  EXPECT_EQ(std::vector<std::string>{"4"}, UpdatedIds());
  std::vector<MockRecord> zone = mock_.Zone("example.org");
  EXPECT_EQ("2001:db8::1", zone[0].value);
  EXPECT_EQ("192.0.2.1", zone[1].value);
  EXPECT_EQ("192.0.2.1", zone[2].value);
  EXPECT_EQ("198.51.100.9", zone[3].value);

  std::vector<HttpRequest> requests = mock_.server().Requests();
  // Exactly one list and one update; the ASSERT also guards the two indexed reads below.
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("domain=example.org&format=json&login_token=12%2Cabc", requests[0].body);
  // The whole form is compared, so an extra field fails the test as surely as a missing one.
  EXPECT_EQ((std::map<std::string, std::string>{{"login_token", kToken},
                                                {"format", "json"},
                                                {"domain", "example.org"},
                                                {"record_id", "4"},
                                                {"sub_domain", "home"},
                                                {"record_line", "默认"},
                                                {"value", "198.51.100.9"}}),
            requests[1].Form());
}

TEST_F(DnspodTest, RecordNotFound) {
  mock_.AddRecord("a.org", {"1", "home", "AAAA", "2001:db8::1"});
  mock_.AddRecord("b.org", {"1", "Home", "A", "192.0.2.1"});
  mock_.AddRecord("c.org", {"", "home", "A", "192.0.2.1"});  // without an id: cannot be set
  // Each zone holds a single near miss: the wrong type, a name in another letter case, and an
  // empty id.
  for (const char* zone : {"a.org", "b.org", "c.org"}) {
    EXPECT_EQ("record not found", client_.SetDdnsRecord(zone, "home", "198.51.100.9").message())
        << zone;
  }
  EXPECT_TRUE(UpdatedIds().empty());
}

TEST_F(DnspodTest, RecordAlreadyHoldingTheAddressSendsNoUpdate) {
  mock_.AddRecord("example.org", {"1", "home", "A", "198.51.100.9"});
  Error err = client_.SetDdnsRecord("example.org", "home", "198.51.100.9");
  EXPECT_FALSE(err) << err.message();
  // The list is still fetched, as the held address is known from it; only the Record.Ddns is left
  // out.
  EXPECT_EQ(std::vector<std::string>{"/Record.List"}, mock_.Paths());
}

// Each row makes one of the two steps fail. A list cached earlier does not stand in for a refused
// one: the call fails although the zone was listed successfully before the loop.
TEST_F(DnspodTest, RefusalsAndFaults) {
  mock_.AddRecord("example.org", {"1", "home", "A", "192.0.2.1"});
  ASSERT_FALSE(client_.GetRecordList("example.org"));
  ASSERT_TRUE(client_.RecordList.Find("example.org"));

  struct Case {
    const char* name;
    std::function<std::optional<HttpReply>(const HttpRequest&)> hook;
    const char* error;
  } cases[] = {
      {"refused list",
       [](const HttpRequest&) { return HttpReply::Text(DnspodFailure("6", "Domain id invalid")); },
       "Domain id invalid"},
      {"refused list without message",
       [](const HttpRequest&) { return HttpReply::Text(R"({"status":{"code":"6"}})"); }, ""},
      {"ttl as a number",
       [](const HttpRequest&) {
         return HttpReply::Text(R"({"status":{"code":"1"},"records":[{"ttl":600}]})");
       },
       "cannot decode reply: record.ttl is a number, not a string"},
      {"refused update",
       [](const HttpRequest& r) -> std::optional<HttpReply> {
         // Only the update is answered here; returning nullopt leaves Record.List to the mock, so
         // that the client gets as far as sending the update.
         if (r.Path() == "/Record.Ddns") return HttpReply::Text(DnspodFailure("17", "bad"));
         return std::nullopt;
       },
       "update record error"},
      {"empty update reply",
       [](const HttpRequest& r) -> std::optional<HttpReply> {
         // A null reply carries no status code, and anything but a confirmed success counts as a
         // failed update.
         if (r.Path() == "/Record.Ddns") return HttpReply::Text("null");
         return std::nullopt;
       },
       "update record error"},
  };
  for (const Case& c : cases) {
    mock_.SetOverride(c.hook);
    // Taken afresh for each row, because the rows that fail at the update have listed the zone
    // successfully first.
    auto cached = client_.RecordList.Find("example.org");
    Error err = client_.SetDdnsRecord("example.org", "home", "198.51.100.9");
    // Checked apart from the message, since a refusal that came without one is an Error with empty
    // text.
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(c.error, err.message()) << c.name;
    // A failed list leaves the cached one in place.
    if (c.error != std::string("update record error")) {
      EXPECT_EQ(cached, client_.RecordList.Find("example.org")) << c.name;
    }
  }
}

TEST_F(DnspodTest, HttpStatusIsNotLookedAt) {
  mock_.AddRecord("example.org", {"1", "home", "A", "192.0.2.1"});
  mock_.SetOverride([](const HttpRequest& r) -> std::optional<HttpReply> {
    // The body reports success under HTTP status 500, and the update counts as done: the verdict
    // comes from status.code alone.
    if (r.Path() == "/Record.Ddns") return HttpReply::Text(R"({"status":{"code":"1"}})", 500);
    return std::nullopt;
  });
  EXPECT_FALSE(client_.SetDdnsRecord("example.org", "home", "198.51.100.9"));
}

// Eight threads share one client and one zone, each setting its own record three times. The
// address differs in every round, so no call can end early on a value already held, and each
// record must finish on the third round's 198.51.100.3.
TEST_F(DnspodTest, ConcurrentUpdatesOfOneZone) {
  for (int i = 0; i < 8; ++i) {
    std::string name = "r";
    name += std::to_string(i);
    mock_.AddRecord("example.org", {std::to_string(i + 1), name, "A", "0.0.0.0"});
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads run; failures
    // is shared by reference and therefore atomic.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        std::string ip = "198.51.100.", name = "r";
        ip += std::to_string(round + 1);
        name += std::to_string(i);
        if (client_.SetDdnsRecord("example.org", name, ip)) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  for (const MockRecord& r : mock_.Zone("example.org")) EXPECT_EQ("198.51.100.3", r.value);
}

// The test endpoint holds the client to DNSPod's reference: a field the
// method does not list (which the service would ignore silently) is a
// problem that fails the test.
TEST_F(DnspodTest, TheEndpointFlagsFieldsTheReferenceDoesNotList) {
  // The forms are built by hand and posted through http_ directly, because SetDdnsRecord sends no
  // such fields itself.
  Form form = client_.publicRequest();
  form["domain"] = "example.org";
  form["subdomain"] = "home";  // sub_domain, misspelt
  // The request itself goes through, so an unlisted field shows up only in the mock's list of
  // problems.
  ASSERT_FALSE(http_.PostFormRequest(mock_.BaseUrl() + "/Record.List", form).second);
  form.erase("subdomain");
  form["ttl"] = "600";  // Record.Modify's, not Record.Ddns's
  form["record_id"] = "11";
  ASSERT_FALSE(http_.PostFormRequest(mock_.BaseUrl() + "/Record.Ddns", form).second);
  // One entry for each unlisted field, in the order sent. The Record.Ddns form also lacks
  // sub_domain, record_line and value, yet that adds no entry.
  EXPECT_EQ((std::vector<std::string>{"Record.List field subdomain", "Record.Ddns field ttl"}),
            mock_.TakeProblems());
}

}  // namespace
}  // namespace vorla
