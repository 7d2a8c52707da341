// The status board on a fake clock: the health rule's limits, and the
// history each record keeps.
#include "vorla/status_document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using vorla::PassReport;

class StatusBoardTest : public ::testing::Test {
 protected:
  StatusBoardTest() : board_(clock_, 30s) {
    config_.DomainList = {vorla::DomainConfig("example.org", "home", "A", "domain<home>")};
    state_.records.resize(1);
  }
  // A pass that found `ip` ("": the lookup failed), the record holding it
  // or not.
  void Pass(const std::string& ip, bool holds, std::vector<vorla::RecordUpdate> updates = {}) {
    PassReport report;
    report.when = std::time(nullptr);
    vorla::FamilyReport family;
    family.source = "https://echo.example";
    family.lookedUp = !ip.empty();
    family.ip = ip;
    family.problem = ip.empty() ? "address lookup failed" : "";
    report.families = {family};
    report.sourceOf = {0};
    report.holds = {holds};
    report.updates = std::move(updates);
    board_.PassEnded(config_, report, state_);
  }
  // Passes every 30 s for `span`.
  void PassesFor(std::chrono::seconds span, const std::string& ip, bool holds) {
    for (auto t = 0s; t < span; t += 30s) {
      clock_.Advance(30s);
      Pass(ip, holds);
    }
  }

  testing_support::FakeClock clock_;
  vorla::StatusBoard board_;
  vorla::Config config_;
  vorla::PassState state_;
};

TEST_F(StatusBoardTest, HealthLimits) {
  EXPECT_EQ("starting", board_.Check().reason);
  Pass("203.0.113.7", true);
  EXPECT_TRUE(board_.Check().healthy);
  clock_.Advance(90s);
  EXPECT_TRUE(board_.Check().healthy);  // three periods
  clock_.Advance(1s);
  EXPECT_EQ("no pass completed for 91 seconds", board_.Check().reason);

  // The source has had no address for 10 minutes: healthy up to the limit.
  Pass("203.0.113.7", true);
  PassesFor(600s, "", false);
  EXPECT_TRUE(board_.Check().healthy) << board_.Check().reason;
  PassesFor(30s, "", false);
  EXPECT_EQ("no IPv4 address from https://echo.example for 10 minutes: address lookup failed",
            board_.Check().reason);

  // The record fails for 10 minutes, counted from its first failing pass.
  state_.records[0].failing = true;
  state_.records[0].failures = 1;
  state_.records[0].lastError = "update record error: boom";
  Pass("203.0.113.7", false);
  PassesFor(600s, "203.0.113.7", false);
  EXPECT_TRUE(board_.Check().healthy) << board_.Check().reason;
  PassesFor(30s, "203.0.113.7", false);
  EXPECT_EQ("home.example.org (A) has been failing for 10 minutes: update record error: boom",
            board_.Check().reason);
  state_.records[0] = vorla::RecordState{};
  Pass("203.0.113.7", true);
  EXPECT_TRUE(board_.Check().healthy);
}

// Liveness asks only whether passes complete: a pause or a failing record
// is no reason to restart.
TEST_F(StatusBoardTest, LiveWhilePassesComplete) {
  EXPECT_EQ("ok", board_.Live().reason);  // starting
  clock_.Advance(91s);
  EXPECT_EQ("no pass completed for 91 seconds", board_.Live().reason);
  state_.records[0].failing = true;
  state_.records[0].lastError = "boom";
  PassesFor(900s, "", false);
  EXPECT_FALSE(board_.Check().healthy);
  EXPECT_TRUE(board_.Live().healthy);
  clock_.Advance(90s);
  EXPECT_TRUE(board_.Live().healthy);
  clock_.Advance(1s);
  EXPECT_FALSE(board_.Live().healthy);
}

// Before the first pass the document lists every section and source; a
// source a reload adds counts its missing address from the reload.
TEST_F(StatusBoardTest, ListsWhatIsConfiguredAndCountsFromTheReload) {
  config_.IpUrl = "https://echo.example/";
  board_.Configured(config_);
  nlohmann::json doc = nlohmann::json::parse(board_.Document());
  ASSERT_EQ(1u, doc["records"].size());
  EXPECT_EQ("waiting", doc["records"][0]["state"]);
  EXPECT_EQ("domain<home>", doc["records"][0]["section"]);
  ASSERT_EQ(1u, doc["addresses"].size());
  EXPECT_EQ("https://echo.example", doc["addresses"][0]["source"]);
  EXPECT_TRUE(doc["addresses"][0]["address"].is_null());
  EXPECT_TRUE(doc["addresses"][0]["checked"].is_null());

  PassesFor(900s, "203.0.113.7", true);
  vorla::DomainConfig wan2("example.org", "home", "A", "domain<wan2>");
  wan2.Line = "电信";
  wan2.OwnSource = vorla::SourceConfig{"https://wan2.example/", true, 1, "", ""};
  config_.DomainList.push_back(wan2);
  state_ = vorla::PassState();
  state_.records.resize(2);
  board_.Configured(config_);
  doc = nlohmann::json::parse(board_.Document());
  ASSERT_EQ(2u, doc["addresses"].size());
  EXPECT_EQ("203.0.113.7", doc["addresses"][0]["address"]);  // kept
  EXPECT_TRUE(doc["addresses"][1]["address"].is_null());
  EXPECT_EQ("waiting", doc["records"][1]["state"]);

  // wan2's echo does not answer: unhealthy 10 minutes after the reload,
  // not at once.
  auto pass = [&] {
    PassReport report;
    report.when = std::time(nullptr);
    vorla::FamilyReport one, two;
    one.source = "https://echo.example";
    one.lookedUp = true;
    one.ip = "203.0.113.7";
    two.source = "https://wan2.example";
    two.problem = "address lookup failed";
    report.families = {one, two};
    report.sourceOf = {0, 1};
    report.holds = {true, false};
    board_.PassEnded(config_, report, state_);
  };
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(30s);
    pass();
  }
  EXPECT_TRUE(board_.Check().healthy) << board_.Check().reason;
  clock_.Advance(30s);
  pass();
  EXPECT_EQ("no IPv4 address from https://wan2.example for 10 minutes: address lookup failed",
            board_.Check().reason);
}

// A line "a/b" and a line "a" with the remark "b" show alike
// ("home.example.org（a/b）") but are two records.
TEST_F(StatusBoardTest, RecordsThatShowAlikeAreKeptApart) {
  config_.DomainList[0].Line = "a/b";
  vorla::DomainConfig other("example.org", "home", "A", "domain<other>");
  other.Line = "a";
  other.Remark = "b";
  config_.DomainList.push_back(other);
  ASSERT_EQ(vorla::RecordName(config_.DomainList[0]), vorla::RecordName(config_.DomainList[1]));
  state_.records.resize(2);
  state_.records[0].published = "203.0.113.7";
  Pass("203.0.113.7", true,
       {vorla::RecordUpdate{&config_.DomainList[0], "203.0.113.7", "203.0.113.7", "192.0.2.1",
                            clock_.Now()}});
  nlohmann::json doc = nlohmann::json::parse(board_.Document());
  ASSERT_EQ(2u, doc["records"].size());
  EXPECT_EQ(1u, doc["records"][0]["history"].size());
  EXPECT_TRUE(doc["records"][1]["history"].empty());
  EXPECT_TRUE(doc["records"][1]["value"].is_null());
}

TEST_F(StatusBoardTest, KeepsTheLastTenChangesOfARecord) {
  for (int i = 1; i <= 12; ++i) {
    std::string before = "192.0.2." + std::to_string(i - 1);
    std::string after = "192.0.2." + std::to_string(i);
    state_.records[0].published = after;
    Pass(after, true,
         {vorla::RecordUpdate{&config_.DomainList[0], after, after, i == 1 ? "" : before,
                              clock_.Now()}});
  }
  nlohmann::json doc = nlohmann::json::parse(board_.Document());
  const nlohmann::json& history = doc["records"][0]["history"];
  ASSERT_EQ(10u, history.size());
  EXPECT_EQ("192.0.2.2", history[0]["old"]);
  EXPECT_EQ("192.0.2.12", history[9]["new"]);
  EXPECT_EQ("192.0.2.12", doc["records"][0]["value"]);
  EXPECT_EQ("holds", doc["records"][0]["state"]);
}

}  // namespace
