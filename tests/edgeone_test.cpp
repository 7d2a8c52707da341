/*
 * Checks the EdgeOne client from its parts up to whole requests. Decoding a reply, sorting error
 * codes, building names and pacing requests are tested by direct calls, the pacing on a fake
 * clock. The later tests send real HTTP requests through a client to a mock service, whose list of
 * received actions proves which requests went out and in what order. A listed record is handed
 * back to be set, so what the listing keeps decides what the update sends. The client and the
 * fixture share one set of pause rules, so a refusal met by one call stops the next and can be
 * read from the fixture.
 */
#include "vorla/edgeone.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/fake_clock.h"
#include "tests/support/mock_edgeone.h"

namespace vorla {
namespace {

using testing_support::FakeClock;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::MockEdgeOne;
using testing_support::TeoMockRecord;

// The mock and the client are built with this same id and key pair, so a refusal in these tests
// comes from an override and not from a mismatched key.
constexpr char kSecretId[] = "AKQXu4ujftB4fLGJOee93XAohUXv9MFCBPQF";
constexpr char kSecretKey[] = "Gu4t9fCNFUbx25un23iuXCDI9YPQUDUGPBO";

// The code is pasted into the JSON as it is, so it must not need escaping. The fixed message and
// RequestId reappear in the error texts expected further down, so a change here has to be made
// there too.
std::string teoFailure(const std::string& code) {
  return R"({"Response":{"Error":{"Code":")" + code +
         R"(","Message":"拒绝。"},"RequestId":"9d1f"}})";
}

// Unknown fields are ignored and a null list entry is skipped: the second case lists one record
// and a null and counts 1. A reply carrying Error still decodes, since the refusal is judged later
// by its code. Types are strict, so a TTL of "300" or a Weight of 1.5 fails the whole reply, and
// key names are case-sensitive.
TEST(DecodeTeoReply, Rules) {
  struct Case {
    const char* body;
    const char* error;  // empty: decodes
    // Sizes expected after decoding. They are 0 in the failing cases, because a reply that fails
    // to decode must not leave half-read entries in its lists.
    size_t zones, records;
  } cases[] = {
      {R"({"Response":{"TotalCount":1,"Zones":[{"ZoneId":"zone-2o1","ZoneName":"example.org",
          "Type":"full","Status":"active","NameServers":["a"],"Tags":[]}],"RequestId":"r"}})",
       "", 1, 0},
      {R"({"Response":{"DnsRecords":[{"ZoneId":"zone-2o1","RecordId":"record-1",
          "Name":"home.example.org","Type":"A","Location":"Default","Content":"192.0.2.1",
          "TTL":300,"Weight":-1,"Priority":0,"Status":"enable","CreatedOn":"x"},null]}})",
       "", 0, 1},
      {R"({"Response":{"RecordId":"record-9","RequestId":"r"}})", "", 0, 0},
      {R"({"Response":{"Error":{"Code":"AuthFailure.SecretIdNotFound","Message":"m"}}})", "", 0, 0},
      {R"({"Response":{"DnsRecords":[{"TTL":"300"}]}})",
       "cannot decode reply: DnsRecords[].TTL is a string, not a whole number", 0, 0},
      {R"({"Response":{"DnsRecords":[{"Weight":1.5}]}})",
       "cannot decode reply: DnsRecords[].Weight is a number, not a whole number", 0, 0},
      {R"({"Response":{"DnsRecords":[{"RecordId":7}]}})",
       "cannot decode reply: DnsRecords[].RecordId is a number, not a string", 0, 0},
      {R"({"Response":{"Zones":{}}})", "cannot decode reply: Zones is a object, not a array", 0, 0},
      {R"({"Response":{"Zones":[1]}})", "cannot decode reply: Zones[] is a number, not a object", 0,
       0},
      {R"({"Response":{"Error":{"Code":5}}})",
       "cannot decode reply: Error.Code is a number, not a string", 0, 0},
      {R"({"Response":[]})", "cannot decode reply: Response is a array, not a object", 0, 0},
      {R"({"response":{}})", "cannot decode reply: no Response", 0, 0},
      {"[]", "cannot decode reply: top level is a array, not an object", 0, 0},
      {R"({"Response":)", "cannot decode reply: not one JSON document", 0, 0},
  };
  for (const Case& c : cases) {
    // An empty message stands for no error, so this one comparison covers both the cases that
    // decode and those that fail.
    auto [reply, err] = DecodeTeoReply(c.body);
    EXPECT_EQ(c.error, err.message()) << c.body;
    EXPECT_EQ(c.zones, reply.Zones.size()) << c.body;
    EXPECT_EQ(c.records, reply.DnsRecords.size()) << c.body;
  }
  // These checks pick cases by position: 1 is the record list and 0 the zone list. A case inserted
  // ahead of them shifts the indexes.
  TeoRecord r = DecodeTeoReply(cases[1].body).first.DnsRecords.at(0);
  EXPECT_EQ("record-1", r.RecordId);
  EXPECT_EQ(300, r.TTL);
  EXPECT_EQ(-1, r.Weight);
  EXPECT_EQ("Default", r.Location);
  EXPECT_EQ("full", DecodeTeoReply(cases[0].body).first.Zones.at(0).Type);
}

// The rate refusals and a zone not found fail one record; the key and the
// account refused pause, as for DNSPod.
TEST(TeoErrorKind, WhichCodesPause) {
  // The whole code decides, not its first part: AuthFailure.SecretIdNotFound pauses but
  // AuthFailure.UnauthorizedOperation does not, and two LimitExceeded codes also differ. An empty
  // code means the reply had no error.
  struct Case {
    const char* code;
    ReplyKind kind;
  } cases[] = {
      {"", ReplyKind::kSuccess},
      {"AuthFailure.SecretIdNotFound", ReplyKind::kLoginRefused},
      {"AuthFailure.UnauthorizedOperation", ReplyKind::kOther},
      {"UnauthorizedOperation.CamUnauthorized", ReplyKind::kOther},
      {"LimitExceeded.FailedLoginLimitExceeded", ReplyKind::kRefused},
      {"RequestLimitExceeded", ReplyKind::kOther},
      {"RequestLimitExceeded.UinLimitExceeded", ReplyKind::kOther},
      {"LimitExceeded.RateLimitExceeded", ReplyKind::kOther},
      {"ResourceNotFound.ZoneNotFound", ReplyKind::kOther},
      {"InvalidParameterValue", ReplyKind::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(c.kind, TeoErrorKind(c.code)) << c.code;
}

// EdgeOne's names are full names, in A-labels.
TEST(EdgeOne, FullNames) {
  EXPECT_EQ("home.example.org", EdgeOne::FullName("example.org", "home"));
  // "@" means the zone itself, so no label is put in front of the zone name.
  EXPECT_EQ("example.org", EdgeOne::FullName("example.org", "@"));
  EXPECT_EQ("xn--fsqu00a.xn--fiqs8s", EdgeOne::FullName("例子.中国", "@"));
  // The ideographic full stop separates labels just as "." does, and the prefix is lowercased: NAS
  // becomes nas.
  EXPECT_EQ("nas.xn--fsqu00a.xn--fiqs8s", EdgeOne::FullName("例子。中国", "NAS"));
}

// Never more than 20 of one action in any second; other actions are not held.
TEST(ActionRate, TwentyAnActionInAnySecond) {
  // Admit waits on this clock, so the hold shows up as a jump in its time and the test takes no
  // real second.
  FakeClock clock;
  ActionRate rate(clock);
  std::vector<Clock::TimePoint> at;
  for (int i = 0; i < 45; ++i) {
    // The ticket ties the later Finished call to this request. Finished must follow, since the
    // window is counted from the answer's time.
    uint64_t ticket = rate.Admit("DescribeDnsRecords");
    at.push_back(clock.Now());
    clock.Advance(std::chrono::milliseconds(i == 0 ? 300 : 1));  // the answer's delay
    rate.Finished("DescribeDnsRecords", ticket);
  }
  // Counted from the answers: the 21st leaves 1.1 s after the first's
  // answer, which came 300 ms after it was sent.
  for (size_t i = 20; i < at.size(); ++i) {
    // Comparing entries 20 apart covers every run of 21 requests in a row. The 1100 ms is the
    // one-second window plus a margin of 100 ms.
    EXPECT_GE(at[i] - at[i - 20], std::chrono::milliseconds(1100));
  }
  // Traced: the first request leaves at 0 and is answered at 300 ms, and the next 19 leave from
  // 300 to 318 ms. The 21st waits until 300 + 1100 = 1400 ms.
  EXPECT_EQ(std::chrono::milliseconds(1400), at[20] - at[0]);
  Clock::TimePoint before = clock.Now();
  // The clock must not move here although the other action has just used up its allowance, so the
  // count is kept per action.
  rate.Finished("ModifyDnsRecords", rate.Admit("ModifyDnsRecords"));
  EXPECT_EQ(before, clock.Now());
}

class EdgeOneTest : public ::testing::Test {
 protected:
  // One name has two A records on different lines, another name merely ends in "home", and one
  // record sits at the zone itself. Together they let a loose name, type or line match show up as
  // a wrong count.
  EdgeOneTest() : mock_(kSecretId, kSecretKey), http_(Options()), rules_(SystemClock()) {
    zone_ = mock_.AddZone("example.org");
    other_ = mock_.AddZone("example.net", "partial");
    mock_.AddRecord(zone_, {"", "home.example.org", "A", "192.0.2.1", "Default", 120, 10});
    mock_.AddRecord(zone_, {"", "home.example.org", "A", "192.0.2.2", "CN.CT", 600});
    mock_.AddRecord(zone_, {"", "myhome.example.org", "A", "192.0.2.3"});
    mock_.AddRecord(zone_, {"", "example.org", "AAAA", "2001:db8::1"});
  }
  HttpOptions Options() {
    HttpOptions options;
    options.caFile = mock_.caFile();
    return options;
  }
  // With no zoneIds the client has to find a zone by name, which adds a DescribeZones to the
  // mock's list of actions. Tests that count or pace requests pass an id to avoid that.
  std::unique_ptr<EdgeOne> Client(std::map<std::string, std::string> zoneIds = {}) {
    return std::make_unique<EdgeOne>(kSecretId, kSecretKey, mock_.BaseUrl(), std::move(zoneIds),
                                     http_, rules_, serverClock_, rate_);
  }

  // Must stay declared before http_: members are built in this order, and Options() reads the
  // mock's CA file while http_ is being built.
  MockEdgeOne mock_;
  HttpClient http_;
  // On the system clock, so a pause started in a test is still running when that test ends. A
  // refusal that pauses therefore has to come last.
  ApiRules rules_;
  ServerClock serverClock_;
  ActionRate rate_{SystemClock()};
  std::string zone_, other_;
};

// A zone found by name once; records filtered exactly (myhome is not
// home); the value set with the record as read, so that neither TTL,
// weight nor location changes, though the service resets what is left out.
TEST_F(EdgeOneTest, ListsExactlyAndSetsKeepingTheRecord) {
  auto client = Client();
  auto [records, err] = client->ListRecords("example.org", "home", "A");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("默认", records[0].line);  // the record choice's name for Default
  EXPECT_EQ("120", records[0].ttl);
  EXPECT_EQ("10", records[0].weight);
  EXPECT_EQ("CN.CT", records[1].line);
  EXPECT_EQ("-1", records[1].weight);
  ASSERT_FALSE(client->SetRecordValue(records[1], "198.51.100.7"));
  auto apex = client->ListRecords("example.org", "@", "AAAA");
  ASSERT_FALSE(apex.second) << apex.second.message();
  ASSERT_EQ(1u, apex.first.size());
  EXPECT_EQ("2001:db8::1", apex.first[0].value);

  // Read from the mock, not from the client, to prove what the service now holds. The first
  // record's unchanged address shows that the update hit the chosen one of two records with the
  // same name and type.
  std::vector<TeoMockRecord> held = mock_.Records(zone_);
  EXPECT_EQ("192.0.2.1", held[0].content);
  EXPECT_EQ("198.51.100.7", held[1].content);
  EXPECT_EQ("CN.CT", held[1].location);
  EXPECT_EQ(600, held[1].ttl);
  EXPECT_EQ(-1, held[1].weight);
  // One DescribeZones for two listings: the client remembers the zone id it found.
  EXPECT_EQ((std::vector<std::string>{"DescribeZones", "DescribeDnsRecords", "ModifyDnsRecords",
                                      "DescribeDnsRecords"}),
            mock_.Actions());
}

TEST_F(EdgeOneTest, AGivenZoneIdIsNeverLookedUp) {
  auto client = Client({{"example.org", zone_}});
  auto [records, err] = client->ListRecords("example.org", "home", "A");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(2u, records.size());
  // The line is left unset, and the record is then expected on Default.
  DnsRecord wanted;
  wanted.zone = "example.org";
  wanted.name = "new";
  wanted.type = "A";
  wanted.value = "203.0.113.9";
  EXPECT_EQ(CreateOutcome::kCreated, client->CreateRecord(wanted).outcome);
  std::vector<TeoMockRecord> held = mock_.Records(zone_);
  EXPECT_EQ("new.example.org", held.back().name);
  EXPECT_EQ("Default", held.back().location);
  EXPECT_EQ((std::vector<std::string>{"DescribeDnsRecords", "CreateDnsRecord"}), mock_.Actions());
}

// A zone without EdgeOne's DNS fails its records, saying so, and is asked
// again at the next try; several zones of one name take the full one, or
// ask for zone_id.
TEST_F(EdgeOneTest, ZonesThatAreNotFullOrNotOne) {
  auto client = Client();
  // Two rounds with one client show that the failure is not remembered: each asks for the zone
  // again and stops before listing records.
  for (int i = 0; i < 2; ++i) {
    auto [records, err] = client->ListRecords("example.net", "home", "A");
    EXPECT_EQ(
        "EdgeOne zone example.net is of type partial, not full: its DNS records are not at "
        "EdgeOne",
        err.message());
  }
  EXPECT_EQ(std::vector<std::string>(2, "DescribeZones"), mock_.Actions());
  EXPECT_EQ("EdgeOne has no zone example.com",
            client->ListRecords("example.com", "home", "A").second.message());

  // The same client now finds two zones of this name, one partial and one full, and must pick the
  // full one.
  std::string full = mock_.AddZone("example.net");
  mock_.AddRecord(full, {"", "home.example.net", "A", "192.0.2.8"});
  auto [records, err] = client->ListRecords("example.net", "home", "A");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(1u, records.size());
  // With two partial zones the error is about the ambiguous name, not about the type.
  mock_.AddZone("example.com", "partial");
  mock_.AddZone("example.com", "partial");
  EXPECT_EQ("EdgeOne has several zones named example.com: set zone_id to the one meant",
            client->ListRecords("example.com", "home", "A").second.message());
}

// Refusals: the key pauses the API; the rate fails the record alone; a zone
// not found is looked up again; a key limited to other zones says so.
TEST_F(EdgeOneTest, RefusalsByCode) {
  // DescribeDnsRecords refused with `code` ("": answered) from now on.
  auto refuseWith = [this](const std::string& code) {
    // The code is captured by value because the override is called after refuseWith has returned.
    mock_.SetOverride([code](const HttpRequest& r) -> std::optional<HttpReply> {
      // Returning nullopt leaves the answer to the mock, so zone lookups keep working while the
      // listing is refused.
      if (code.empty() || r.Header("X-TC-Action") != "DescribeDnsRecords") return std::nullopt;
      return HttpReply::Text(teoFailure(code));
    });
  };
  auto client = Client();
  refuseWith("LimitExceeded.RateLimitExceeded");
  EXPECT_EQ("LimitExceeded.RateLimitExceeded: 拒绝。 (RequestId 9d1f)",
            client->ListRecords("example.org", "home", "A").second.message());
  EXPECT_FALSE(rules_.Paused());
  refuseWith("UnauthorizedOperation.CamUnauthorized");
  EXPECT_EQ(
      "UnauthorizedOperation.CamUnauthorized (this key may not change example.org): 拒绝。 "
      "(RequestId 9d1f)",
      client->ListRecords("example.org", "home", "A").second.message());
  refuseWith("ResourceNotFound.ZoneNotFound");
  EXPECT_TRUE(client->ListRecords("example.org", "home", "A").second);
  refuseWith("");
  EXPECT_FALSE(client->ListRecords("example.org", "home", "A").second);
  // Traced: the rate refusal takes a lookup and a list, the next two refusals a list each.
  // ZoneNotFound makes the client forget the id, so the fourth call looks the zone up again before
  // it lists.
  EXPECT_EQ((std::vector<std::string>{"DescribeZones", "DescribeDnsRecords", "DescribeDnsRecords",
                                      "DescribeDnsRecords", "DescribeZones", "DescribeDnsRecords"}),
            mock_.Actions());
  EXPECT_FALSE(rules_.Paused());
  refuseWith("AuthFailure.SecretIdNotFound");
  EXPECT_TRUE(client->ListRecords("example.org", "home", "A").second);
  EXPECT_TRUE(rules_.Paused());
  // This text comes from the client's own rules, which turn the call away during the pause.
  EXPECT_EQ("API paused", client->ListRecords("example.org", "home", "A").second.message());
}

// A record listed without TTL is set without one (not with TTL 0), under
// the name as EdgeOne listed it; a refusal that pauses is EdgeOne's.
TEST_F(EdgeOneTest, SetsTheRecordAsListed) {
  std::mutex mu;
  std::string modified;  // ModifyDnsRecords' body
  mock_.SetOverride([&](const HttpRequest& r) -> std::optional<HttpReply> {
    const std::string action = r.Header("X-TC-Action");
    if (action == "ModifyDnsRecords") {
      std::lock_guard<std::mutex> lock(mu);
      // The body is kept and the request then falls through to the mock's own answer.
      modified = r.body;
    }
    if (action != "DescribeDnsRecords") return std::nullopt;
    return HttpReply::Text(
        R"({"Response":{"TotalCount":1,"DnsRecords":[{"RecordId":"record-1","Name":"Home.Example.org",)"
        R"("Type":"A","Location":"Default","Content":"192.0.2.1","Status":"enable"}],)"
        R"("RequestId":"9d1f"}})");
  });
  auto client = Client({{"example.org", zone_}});
  // The listed name differs in case from the one asked for and must still match.
  auto [records, err] = client->ListRecords("example.org", "home", "A");
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("", records[0].ttl);
  // The result is not checked, because what matters here is the body that was sent.
  client->SetRecordValue(records[0], "198.51.100.7");
  {
    std::lock_guard<std::mutex> lock(mu);
    // parse throws on an empty string, so the test also fails if no ModifyDnsRecords arrived.
    nlohmann::json sent = nlohmann::json::parse(modified)["DnsRecords"][0];
    EXPECT_FALSE(sent.contains("TTL")) << modified;
    EXPECT_EQ("Home.Example.org", sent["Name"]) << modified;
  }
  mock_.SetOverride([](const HttpRequest&) -> std::optional<HttpReply> {
    return HttpReply::Text(teoFailure("AuthFailure.SecretIdNotFound"));
  });
  EXPECT_TRUE(client->ListRecords("example.org", "home", "A").second);
  std::optional<vorla::PauseNotice> notice = rules_.TakeNotice();
  ASSERT_TRUE(notice);
  EXPECT_EQ("EdgeOne", notice->service);
  EXPECT_EQ("EdgeOne", rules_.Pause().service);
}

// A burst of requests stays within the service's 20 a second.
TEST_F(EdgeOneTest, KeepsUnderTwentyAnActionASecond) {
  auto client = Client({{"example.org", zone_}});
  // 25 is more than one second's allowance of 20, and the given zone id makes them all the same
  // action. The pacing runs on the system clock here, so this test really waits about a second.
  for (int i = 0; i < 25; ++i) ASSERT_FALSE(client->ListRecords("example.org", "home", "A").second);
  // (A slow machine may send fewer in a second; never more.)
  EXPECT_LE(mock_.BusiestSecond(), 20u);
}

}  // namespace
}  // namespace vorla
