#include "vorla/sources.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/gate.h"
#include "tests/support/http_server.h"
#include "vorla/address_lookup.h"

namespace vorla {
namespace {

using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;

HttpOptions Fast() {
  HttpOptions options;
  options.timeout = std::chrono::milliseconds(1500);
  return options;
}

// A URL where nothing listens.
std::string RefusingUrl() {
  HttpServer gone([](const HttpRequest&) { return HttpReply(); });
  return gone.Url("/");
}

TEST(SplitUrls, WhiteSpaceSeparates) {
  EXPECT_EQ((std::vector<std::string>{"https://a/", "http://b/x"}),
            SplitUrls(" https://a/\t\n http://b/x \r\n"));
  EXPECT_TRUE(SplitUrls(" \t").empty());
}

// Fallback: a source that fails in any way is passed over for the next; a
// healthy first source costs one request.
TEST(AddressSource, FallbackPassesOverEveryKindOfFailure) {
  HttpServer good([](const HttpRequest&) { return HttpReply::Text("203.0.113.7\n"); });
  HttpServer bad([](const HttpRequest& r) {
    std::string path = r.Path();
    if (path == "/stall") {
      HttpReply reply;
      reply.fault = HttpReply::Fault::kNeverAnswer;
      return reply;
    }
    if (path == "/status") return HttpReply::Text("198.51.100.1", 503);
    if (path == "/benchmarking") return HttpReply::Text("198.18.0.1\n");
    if (path == "/ds-lite") return HttpReply::Text("192.0.0.2\n");
    if (path == "/octal") return HttpReply::Text("203.0.113.010\n");
    if (path == "/html") return HttpReply::Text("<html>198.51.100.1</html>");
    if (path == "/big") {
      HttpReply reply = HttpReply::Text("198.51.100.1");
      reply.fillBytes = 100 << 10;
      return reply;
    }
    return HttpReply::Text("", 404);
  });
  HttpClient http(Fast());
  for (std::string failing :
       {RefusingUrl(), bad.Url("/stall"), bad.Url("/status"), bad.Url("/html"), bad.Url("/big"),
        bad.Url("/benchmarking"), bad.Url("/ds-lite"), bad.Url("/octal")}) {
    AddressSource source;
    LookupOutcome out = source.Lookup(http, {{failing, good.Url("/")}, 1, "", IpFamily::kAny});
    EXPECT_EQ("203.0.113.7", out.ip) << failing;
    EXPECT_EQ("", out.line);
  }
  AddressSource source;
  size_t before = good.Requests().size();
  EXPECT_EQ("203.0.113.7",
            source.Lookup(http, {{good.Url("/a"), bad.Url("/html")}, 1, "", IpFamily::kAny}).ip);
  EXPECT_EQ(before + 1, good.Requests().size());
  EXPECT_EQ(7u, bad.Requests().size());  // the rows but the refused one; not /a's pass

  LookupOutcome none =
      source.Lookup(http, {{bad.Url("/html"), RefusingUrl()}, 1, "", IpFamily::kAny});
  EXPECT_EQ("", none.ip);
  EXPECT_EQ("", none.line);  // as before: a failed lookup logs nothing
  EXPECT_EQ("address lookup failed", none.problem);
  EXPECT_EQ("ip not found", none.reason);
  // An address nobody can reach is a failure that names its block; an
  // echo service's failures are not logged.
  LookupOutcome refused = source.Lookup(http, {{bad.Url("/ds-lite")}, 1, "", IpFamily::kAny});
  EXPECT_EQ("", refused.ip);
  EXPECT_EQ("", refused.line);
  EXPECT_EQ(
      "192.0.0.2 is not globally reachable (192.0.0.0/29, IPv4 service continuity prefix, "
      "DS-Lite)",
      refused.reason);
  EXPECT_EQ("198.18.0.1 is not globally reachable (198.18.0.0/15, benchmarking)",
            source.Lookup(http, {{bad.Url("/benchmarking")}, 1, "", IpFamily::kAny}).reason);
}

// Agreement over echo services that answer what the test says.
class AgreementTest : public ::testing::Test {
 protected:
  AgreementTest() : http_(Fast()) {
    for (int i = 0; i < 4; ++i) {
      servers_.push_back(std::make_unique<HttpServer>([this, i](const HttpRequest&) {
        std::lock_guard<std::mutex> lock(mu_);
        return answers_[i].empty() ? HttpReply::Text("busy", 503) : HttpReply::Text(answers_[i]);
      }));
    }
  }
  LookupOutcome Lookup(std::vector<std::string> answers, int quorum) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      answers_ = answers;
    }
    std::vector<std::string> urls;
    for (size_t i = 0; i < answers.size(); ++i) urls.push_back(servers_[i]->Url("/"));
    return source_.Lookup(http_, {urls, quorum, "", IpFamily::kAny});
  }
  std::vector<size_t> Asked() {
    std::vector<size_t> n;
    for (auto& s : servers_) n.push_back(s->Requests().size());
    return n;
  }

  std::mutex mu_;
  std::vector<std::string> answers_;  // guarded by mu_; "" answers 503
  std::vector<std::unique_ptr<HttpServer>> servers_;
  HttpClient http_;
  AddressSource source_;
};

TEST_F(AgreementTest, AcceptsAnAddressOnlyWhenEnoughAgree) {
  struct Case {
    std::vector<std::string> answers;
    int quorum;
    const char* ip;
    std::vector<size_t> asked;  // requests per server, cumulative
  } cases[] = {
      // The first two agree: the third is not asked.
      {{"203.0.113.7", "203.0.113.7", "198.51.100.2"}, 2, "203.0.113.7", {1, 1, 0, 0}},
      // They disagree: the third decides.
      {{"203.0.113.7", "198.51.100.2", "203.0.113.7"}, 2, "203.0.113.7", {2, 2, 1, 0}},
      // One fails, then two more are needed at once.
      {{"203.0.113.7", "", "203.0.113.7", "203.0.113.7"}, 3, "203.0.113.7", {3, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    LookupOutcome out = Lookup(c.answers, c.quorum);
    EXPECT_EQ(c.ip, out.ip);
    EXPECT_EQ("", out.line);
    EXPECT_EQ(c.asked, Asked());
  }
}

TEST_F(AgreementTest, ADisagreementIsLoggedOnceWhileItLasts) {
  const std::vector<std::string> split = {"203.0.113.7", "198.51.100.2", ""};
  LookupOutcome out = Lookup(split, 2);
  EXPECT_EQ("", out.ip);
  EXPECT_EQ("echo services disagree", out.problem);
  EXPECT_EQ("公网IP查询结果不一致：127.0.0.1=203.0.113.7，127.0.0.1=198.51.100.2，127.0.0.1=失败\n",
            out.line);
  EXPECT_EQ(Priority::kWarning, out.priority);
  EXPECT_EQ("", Lookup(split, 2).line);  // the same answers again: not logged
  EXPECT_NE("", Lookup({"203.0.113.7", "198.51.100.3", ""}, 2).line);  // new answers
  EXPECT_EQ("203.0.113.7", Lookup({"203.0.113.7", "203.0.113.7", ""}, 2).ip);
  EXPECT_NE("", Lookup(split, 2).line);  // it began again
}

// The first round is asked at once: each server holds its reply until the
// other's request has arrived, which a one-at-a-time lookup would never let
// happen before its time limit.
TEST(AddressSource, TheFirstRoundIsAskedAtOnce) {
  testing_support::Gate bothArrived;
  std::atomic<int> arrived{0};
  auto handler = [&](const HttpRequest&) {
    if (++arrived == 2) bothArrived.Open();
    bothArrived.Pass();
    return HttpReply::Text("203.0.113.7");
  };
  HttpServer a(handler), b(handler);
  HttpOptions options;
  options.timeout = std::chrono::seconds(10);
  HttpClient http(options);
  AddressSource source;
  LookupOutcome out = source.Lookup(http, {{a.Url("/"), b.Url("/")}, 2, "", IpFamily::kAny});
  EXPECT_EQ("203.0.113.7", out.ip);
  EXPECT_EQ(2, arrived.load());
  bothArrived.Open();
}

// Two sources that each ask for agreement run at once: each side's servers
// hold their replies until the other side's requests have arrived, which
// could never happen while one lookup waited for the other's to end.
TEST(LookUpAddresses, SourcesDoNotWaitForEachOther) {
  testing_support::Gate aArrived, bArrived;
  auto holding = [](testing_support::Gate& mine, testing_support::Gate& theirs, const char* ip) {
    return [&mine, &theirs, ip](const HttpRequest&) {
      mine.Open();
      theirs.Pass();
      return HttpReply::Text(ip);
    };
  };
  HttpServer a1(holding(aArrived, bArrived, "203.0.113.1")),
      a2(holding(aArrived, bArrived, "203.0.113.1"));
  HttpServer b1(holding(bArrived, aArrived, "198.51.100.2")),
      b2(holding(bArrived, aArrived, "198.51.100.2"));
  Config config;
  DomainConfig wan1("example.org", "home", "A", "domain<wan1>");
  wan1.Line = "电信";
  wan1.OwnSource = SourceConfig{a1.Url("/") + " " + a2.Url("/"), true, 2, "", ""};
  DomainConfig wan2("example.org", "home", "A", "domain<wan2>");
  wan2.OwnSource = SourceConfig{b1.Url("/") + " " + b2.Url("/"), true, 2, "", ""};
  config.DomainList = {wan1, wan2};
  HttpOptions options;
  options.timeout = std::chrono::seconds(3);
  HttpClient http(options);
  std::vector<SourceSlot> slots;
  AddressLookups lookups = LookUpAddresses(config, slots, http, nullptr);
  ASSERT_EQ(2u, lookups.sources.size());
  EXPECT_EQ("203.0.113.1", lookups.sources[0].outcome.ip);
  EXPECT_EQ("198.51.100.2", lookups.sources[1].outcome.ip);
  aArrived.Open();
  bArrived.Open();
}

}  // namespace
}  // namespace vorla
