// DNSPod's lines: a section sets exactly the record it means among the
// records of its name and type, on both APIs. Through the real program
// against the strict test endpoints, whose zones hold one name on several
// lines and with remarks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/mock_api3.h"
#include "tests/support/mock_dnspod.h"
#include "tests/support/notify_socket.h"
#include "tests/support/temp_dir.h"
#include "vorla/record_choice.h"

namespace {

using testing_support::ChildProcess;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::MockApi3;
using testing_support::MockDnspod;
using testing_support::MockRecord;
using vorla::DnsRecord;

constexpr char kSecretId[] = "AKIDlinesTest00000000000000000000";
constexpr char kSecretKey[] = "l1n3sK3yS3cr3tK3yS3cr3tK3yS3cr3t";
constexpr char kIp[] = "198.51.100.7";

// The choice itself, on lists as either API gives them.
TEST(ChooseRecord, PicksTheSectionsRecordOrSaysWhyNot) {
  auto rec = [](const char* id, const char* line, const char* remark = "") {
    DnsRecord r;
    r.id = id;
    r.type = "A";
    r.line = line;
    r.remark = remark;
    return r;
  };
  const std::vector<DnsRecord> lines = {rec("1", "电信"), rec("2", "默认"),
                                        rec("3", "联通", "wan1"), rec("4", "联通", "wan2")};
  struct Case {
    std::vector<DnsRecord> listed;
    vorla::RecordWanted wanted;
    const char* id;     // the record chosen, or "" for an error
    const char* error;  // then its message
  } cases[] = {
      {lines, {"电信", "", true}, "1", ""},
      {lines, {"", ""}, "2", ""},
      {lines, {"联通", "wan2"}, "4", ""},
      {lines, {"", "wan1"}, "3", ""},
      {{rec("9", "电信")}, {"", ""}, "9", ""},  // one record: whatever its line
      {{}, {"", ""}, "", "record not found"},
      {lines, {"移动", ""}, "", "record not found on line 移动"},
      {lines, {"电信", "wan2"}, "", "record not found on line 电信 with remark wan2"},
      {{rec("1", "电信"), rec("2", "联通"), rec("3", "境外")},
       {"", ""},
       "",
       "3 records named home.example.org of type A (lines 电信, 联通, 境外); set line or remark"},
      {{rec("1", "默认"), rec("2", "默认")},
       {"", ""},
       "",
       "2 records named home.example.org of type A (line 默认); set line or remark"},
      {lines,
       {"联通", ""},
       "",
       "2 records named home.example.org of type A on line 联通; set remark"},
      // A service without remarks (EdgeOne) is advised only what it has.
      {{rec("1", "电信"), rec("2", "联通")},
       {"", "", false},
       "",
       "2 records named home.example.org of type A (lines 电信, 联通); set line"},
      {{rec("1", "电信"), rec("2", "电信")},
       {"电信", "", false},
       "",
       "2 records named home.example.org of type A on line 电信; they share the line"},
  };
  for (const Case& c : cases) {
    auto [record, err] = vorla::ChooseRecord(c.listed, c.wanted, "home.example.org");
    EXPECT_EQ(c.id, record.id) << c.wanted.line << "/" << c.wanted.remark;
    EXPECT_EQ(c.error, err ? err.message() : "") << c.wanted.line << "/" << c.wanted.remark;
  }
  EXPECT_TRUE(vorla::IsRecordNotFound(vorla::ChooseRecord(lines, {"移动", ""}, "x").second));
  EXPECT_FALSE(vorla::OnSeveralLines({rec("1", "默认"), rec("2", "默认")}));
  EXPECT_TRUE(vorla::OnSeveralLines(lines));
}

// Whether two sections can choose one record, by the rule above.
TEST(SameRecordReach, FollowsTheChoice) {
  using vorla::Reach;
  auto key = [](const char* line, const char* remark, const char* name = "home") {
    return vorla::RecordKey{"example.org", name, "A", {line, remark}};
  };
  const struct {
    vorla::RecordKey a, b;
    Reach reach;
  } cases[] = {
      {key("", ""), key("", ""), Reach::kAlways},
      {key("电信", "wan1"), key("电信", "wan1"), Reach::kAlways},
      {key("默认", ""), key("", ""), Reach::kAlways},
      {key("默认", "x"), key("", ""), Reach::kAlways},
      {key("电信", "x"), key("电信", ""), Reach::kAlways},
      {key("电信", "x"), key("", "x"), Reach::kAlways},
      // They meet only where the zone lists no record on 默认 or one record.
      {key("电信", ""), key("", ""), Reach::kSometimes},
      {key("", "x"), key("", ""), Reach::kSometimes},
      {key("电信", ""), key("", "x"), Reach::kSometimes},
      {key("电信", ""), key("联通", ""), Reach::kNever},
      {key("", "x"), key("", "y"), Reach::kNever},
      {key("", ""), key("", "", "www"), Reach::kNever},
      {key("", ""), vorla::RecordKey{"example.org", "home", "AAAA", {}}, Reach::kNever},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reach, vorla::SameRecordReach(c.a, c.b))
        << c.a.wanted.line << "/" << c.a.wanted.remark << " " << c.b.wanted.line << "/"
        << c.b.wanted.remark;
    EXPECT_EQ(c.reach, vorla::SameRecordReach(c.b, c.a));
  }
}

// One of the two test endpoints, as the rows below need it.
struct Endpoint {
  virtual ~Endpoint() = default;
  virtual void Add(MockRecord record) = 0;
  virtual std::vector<MockRecord> Zone() = 0;
  virtual void SetPlanLines(std::set<std::string> lines) = 0;
  virtual std::string Credentials() = 0;  // [common]'s keys and api_url
  virtual size_t Updates() = 0;           // update requests received
};

struct Legacy : Endpoint {
  MockDnspod mock{"12,abc", /*tls=*/false};
  void Add(MockRecord record) override { mock.AddRecord("example.org", std::move(record)); }
  std::vector<MockRecord> Zone() override { return mock.Zone("example.org"); }
  void SetPlanLines(std::set<std::string> lines) override {
    mock.SetPlanLines("example.org", std::move(lines));
  }
  std::string Credentials() override {
    return "id = 12\ntoken = abc\napi_url = " + mock.BaseUrl() + "\n";
  }
  size_t Updates() override {
    std::vector<std::string> paths = mock.Paths();
    return std::count(paths.begin(), paths.end(), "/Record.Ddns") +
           std::count(paths.begin(), paths.end(), "/Record.Modify");
  }
};

struct Api3 : Endpoint {
  MockApi3 mock{kSecretId, kSecretKey, /*tls=*/false};
  void Add(MockRecord record) override { mock.AddRecord("example.org", std::move(record)); }
  std::vector<MockRecord> Zone() override { return mock.Zone("example.org"); }
  void SetPlanLines(std::set<std::string> lines) override {
    mock.SetPlanLines("example.org", std::move(lines));
  }
  std::string Credentials() override {
    return std::string("secret_id = ") + kSecretId + "\nsecret_key = " + kSecretKey +
           "\napi_url = " + mock.BaseUrl() + "\n";
  }
  size_t Updates() override {
    std::vector<std::string> actions = mock.Actions();
    return std::count(actions.begin(), actions.end(), "ModifyDynamicDNS") +
           std::count(actions.begin(), actions.end(), "CreateRecord");
  }
};

// What one run of the program came to.
struct Outcome {
  std::vector<MockRecord> zone;
  std::string status;                  // the first pass's status line
  std::vector<std::string> lines;      // its log lines, without time stamps
  std::vector<nlohmann::json> events;  // the webhook's bodies
  size_t updates = 0;
};

class LinesTest : public ::testing::TestWithParam<bool> {
 protected:
  LinesTest() : echo_([](const HttpRequest&) { return HttpReply::Text(std::string(kIp) + "\n"); }) {
    if (GetParam()) {
      endpoint_ = std::make_unique<Api3>();
    } else {
      endpoint_ = std::make_unique<Legacy>();
    }
  }

  // Runs the program over `sections` until its first pass reported, and
  // until `events` webhook bodies came.
  Outcome RunOnce(const std::string& sections, size_t events = 0) {
    HttpServer hook([](const HttpRequest&) { return HttpReply::Text("ok"); });
    std::string path = dir_.Write(
        "vorla.ini", "[common]\n" + endpoint_->Credentials() + "ip_url = " + echo_.Url("/") +
                         "\nwebhook_url = " + hook.Url("/hook") + "\n" + sections);
    testing_support::NotifySocket manager(dir_.path() + "/notify");
    ChildProcess child({VORLA_BINARY, "-c", path}, {"NOTIFY_SOCKET=" + manager.name()});
    Outcome run;
    while (std::optional<std::string> message = manager.Receive()) {
      if (message->starts_with("STATUS=")) {
        run.status = message->substr(7);
        break;
      }
    }
    hook.WaitForRequests(events);
    child.Kill(SIGTERM);
    EXPECT_TRUE(child.Wait());
    for (const HttpRequest& r : hook.Requests())
      run.events.push_back(nlohmann::json::parse(r.body));
    run.lines = testing_support::StampedMessages(child.err());
    run.zone = endpoint_->Zone();
    run.updates = endpoint_->Updates();
    return run;
  }
  static std::string Section(const std::string& name, const std::string& keys,
                             const std::string& prefix = "home") {
    return "[domain<" + name + ">]\ndomain = example.org\nprefix = " + prefix + "\n" + keys;
  }
  // The value of record `id` in `run`'s zone.
  static std::string Value(const Outcome& run, const std::string& id) {
    for (const MockRecord& r : run.zone) {
      if (r.id == id) return r.value;
    }
    return "(none)";
  }

  testing_support::TempDir dir_;
  HttpServer echo_;
  std::unique_ptr<Endpoint> endpoint_;
};

// A name on four lines, two of them on 联通 told apart by remark.
void AddLines(Endpoint& endpoint) {
  endpoint.Add({"1", "home", "A", "192.0.2.1", "默认"});
  endpoint.Add({"2", "home", "A", "192.0.2.2", "电信", "1", "600", "10=0"});
  endpoint.Add({"3", "home", "A", "192.0.2.3", "联通", "1", "600", "10=1", "wan1"});
  endpoint.Add({"4", "home", "A", "192.0.2.4", "联通", "1", "600", "10=1", "wan2"});
}

// `line` and `remark` pick their record and no other is touched; without
// them the 默认 record is taken. Each record is named with its line and
// remark wherever the program names it.
TEST_P(LinesTest, LineAndRemarkPickTheirRecord) {
  AddLines(*endpoint_);
  struct Case {
    std::string keys;
    const char* id;
    const char* name;
  } cases[] = {
      {"line = 电信\n", "2", "home.example.org（电信）"},
      {"line = 联通\nremark = wan2\n", "4", "home.example.org（联通/wan2）"},
      {"remark = wan1\n", "3", "home.example.org（wan1）"},
      {"", "1", "home.example.org"},
  };
  for (const Case& c : cases) {
    Outcome before{endpoint_->Zone(), "", {}, {}, endpoint_->Updates()};
    Outcome run = RunOnce(Section("home", c.keys), 1);
    for (const MockRecord& r : run.zone) {
      EXPECT_EQ(r.id == c.id ? std::string(kIp) : Value(before, r.id), r.value)
          << c.keys << " record " << r.id;
    }
    EXPECT_EQ(before.updates + 1, run.updates) << c.keys;
    // (The program may be ended while the webhook's reply is on its way.)
    ASSERT_FALSE(run.lines.empty()) << c.keys;
    EXPECT_EQ(std::string("公网IP：") + kIp + "，域名记录：" + c.name + "，刷新成功", run.lines[0])
        << c.keys;
    EXPECT_EQ(std::string(kIp) + " on 1 of 1 records", run.status.substr(0, run.status.find(" (")));
    ASSERT_EQ(1u, run.events.size()) << c.keys;
    EXPECT_EQ(nlohmann::json::array({c.name}), run.events[0]["records"]) << c.keys;
  }
}

// Several records and nothing to tell them apart: nothing is sent, and the
// reason says what is ambiguous. A line no record has fails that record
// alone.
TEST_P(LinesTest, WhatCannotBeChosenFailsItsRecordAlone) {
  endpoint_->Add({"2", "home", "A", "192.0.2.2", "电信", "1", "600", "10=0"});
  endpoint_->Add({"3", "home", "A", "192.0.2.3", "联通", "1", "600", "10=1"});
  endpoint_->Add({"5", "home", "A", "192.0.2.5", "境外", "1", "600", "3=0"});
  endpoint_->Add({"6", "www", "A", "192.0.2.6"});
  Outcome ambiguous = RunOnce(Section("home", "") + Section("www", "", "www"), 2);
  EXPECT_EQ(1u, ambiguous.updates);  // www's
  EXPECT_EQ(kIp, Value(ambiguous, "6"));
  const std::string why =
      "3 records named home.example.org of type A (lines 电信, 联通, 境外); set line or remark";
  EXPECT_EQ(std::string(kIp) + ": 1 of 2 records failed, retrying (home.example.org: " + why + ")",
            ambiguous.status);
  EXPECT_TRUE(std::find(ambiguous.lines.begin(), ambiguous.lines.end(),
                        std::string("公网IP：") + kIp + "，域名记录：home.example.org，刷新失败") !=
              ambiguous.lines.end());
  nlohmann::json failed;
  for (const nlohmann::json& event : ambiguous.events) {
    if (event["event"] == "failed") failed = event;
  }
  EXPECT_EQ(why, failed.value("error", "")) << failed.dump();

  Outcome missing = RunOnce(Section("home", "line = 移动\n"), 1);
  EXPECT_EQ(1u, missing.updates);  // nothing more than the run before
  EXPECT_EQ(std::string(kIp) +
                ": 1 of 1 records failed, retrying (home.example.org（移动）: record not found "
                "on line 移动)",
            missing.status);
}

// A line the zone's plan no longer offers: the update is refused, and that
// record alone fails, saying why.
TEST_P(LinesTest, ALineThePlanLacksFailsItsRecordAlone) {
  AddLines(*endpoint_);
  endpoint_->Add({"6", "www", "A", "192.0.2.6"});
  endpoint_->SetPlanLines({"默认"});
  Outcome run = RunOnce(Section("home", "line = 电信\n") + Section("www", "", "www"));
  EXPECT_EQ(kIp, Value(run, "6"));
  EXPECT_EQ("192.0.2.2", Value(run, "2"));
  const std::string prefix =
      std::string(kIp) + ": 1 of 2 records failed, retrying (home.example.org（电信）: ";
  ASSERT_TRUE(run.status.starts_with(prefix)) << run.status;
  EXPECT_NE(std::string::npos, run.status.find("the zone's plan has no line 电信")) << run.status;
}

// Two sections that meet only on this zone's list (电信's record is the
// name's only one, so the section without a line takes it too) and want
// different addresses: neither sets it, each fails naming the other. With
// a record on 默认 beside it, each sets its own.
TEST_P(LinesTest, ARecordTwoSectionsChooseForDifferentValuesIsSetByNeither) {
  HttpServer uplink2([](const HttpRequest&) { return HttpReply::Text("203.0.113.9\n"); });
  endpoint_->Add({"2", "home", "A", "192.0.2.2", "电信", "1", "600", "10=0"});
  const std::string sections =
      Section("a", "line = 电信\n") + Section("b", "ip_url = " + uplink2.Url("/") + "\n");
  Outcome refused = RunOnce(sections, 2);
  EXPECT_EQ(0u, refused.updates);
  EXPECT_EQ("192.0.2.2", Value(refused, "2"));
  const std::string why =
      " chooses this record too, for another value; give each section its own "
      "line or remark";
  EXPECT_EQ(std::string(kIp) +
                ": 1 of 1 records failed, retrying (home.example.org（电信）: domain<b>" + why +
                "); 203.0.113.9: 1 of 1 records failed, retrying (home.example.org: domain<a>" +
                why + ")",
            refused.status);
  ASSERT_EQ(2u, refused.events.size());
  for (const nlohmann::json& event : refused.events) EXPECT_EQ("failed", event["event"]);

  endpoint_->Add({"1", "home", "A", "192.0.2.1", "默认"});
  Outcome apart = RunOnce(sections, 2);
  EXPECT_EQ(2u, apart.updates);
  EXPECT_EQ(kIp, Value(apart, "2"));
  EXPECT_EQ("203.0.113.9", Value(apart, "1"));
}

INSTANTIATE_TEST_SUITE_P(BothApis, LinesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Api3" : "Legacy";
                         });

// create_missing (API 3.0) creates on the section's line with its remark;
// a line the plan lacks fails that record alone.
TEST(CreateOnLine, CreatesOnTheSectionsLineWithItsRemark) {
  testing_support::TempDir dir;
  HttpServer echo([](const HttpRequest&) { return HttpReply::Text(std::string(kIp) + "\n"); });
  Api3 endpoint;
  endpoint.Add({"1", "home", "A", "192.0.2.1", "默认"});
  endpoint.mock.SetPlanLines("example.org", {"默认", "电信", "联通"});
  std::string path = dir.Write(
      "vorla.ini", "[common]\n" + endpoint.Credentials() + "ip_url = " + echo.Url("/") +
                       "\ncreate_missing = yes\n[domain<a>]\ndomain = example.org\nprefix = "
                       "home\nline = 电信\nremark = wan2\n[domain<b>]\ndomain = "
                       "example.org\nprefix = home\nline = 境外\n");
  testing_support::NotifySocket manager(dir.path() + "/notify");
  ChildProcess child({VORLA_BINARY, "-c", path}, {"NOTIFY_SOCKET=" + manager.name()});
  std::string status;
  while (std::optional<std::string> message = manager.Receive()) {
    if (message->starts_with("STATUS=")) {
      status = message->substr(7);
      break;
    }
  }
  child.Kill(SIGTERM);
  ASSERT_TRUE(child.Wait());
  std::vector<std::string> bodies;
  for (const HttpRequest& r : endpoint.mock.server().Requests()) {
    if (r.Header("X-TC-Action") == "CreateRecord") bodies.push_back(r.body);
  }
  ASSERT_EQ(2u, bodies.size());
  EXPECT_EQ(R"({"Domain":"example.org","RecordLine":"电信","RecordType":"A","Remark":"wan2",)"
            R"("SubDomain":"home","Value":"198.51.100.7"})",
            bodies[0]);
  std::vector<MockRecord> zone = endpoint.Zone();
  ASSERT_EQ(2u, zone.size());
  EXPECT_EQ("192.0.2.1", zone[0].value);
  EXPECT_EQ("电信", zone[1].line);
  EXPECT_EQ("10=0", zone[1].lineId);
  EXPECT_EQ("wan2", zone[1].remark);
  EXPECT_EQ(kIp, zone[1].value);
  EXPECT_NE(std::string::npos,
            status.find("home.example.org（境外）: InvalidParameter.RecordLineInvalid (the zone's "
                        "plan has no line 境外)"))
      << status;
  std::vector<std::string> lines = testing_support::StampedMessages(child.err());
  EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                        std::string("公网IP：") + kIp +
                            "，域名记录：home.example.org（电信/wan2），已创建") != lines.end())
      << child.err();
}

}  // namespace
