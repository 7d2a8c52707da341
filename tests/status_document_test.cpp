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
