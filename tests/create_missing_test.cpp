// create_missing: a record DNSPod confirms missing is created, once, and
// never otherwise. Through the real program against the API 3.0 test
// endpoint (strict about names and types), and a fault-injection table of
// many passes in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/mock_api3.h"
#include "tests/support/temp_dir.h"
#include "vorla/dnspod_api3.h"
#include "vorla/pass.h"

namespace {

using testing_support::Api3Failure;
using testing_support::ChildProcess;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::MockApi3;
using testing_support::MockRecord;
using testing_support::StampedMessages;

constexpr char kSecretId[] = "AKIDcreateTest0000000000000000000";
constexpr char kSecretKey[] = "cr3at3K3yS3cr3tK3yS3cr3tK3yS3cr3";

class CreateMissingTest : public ::testing::Test {
 protected:
  CreateMissingTest()
      : echo_([this](const HttpRequest&) {
          std::lock_guard<std::mutex> lock(mu_);
          return HttpReply::Text(ip_ + "\n");
        }),
        echo6_([](const HttpRequest&) { return HttpReply::Text("2409:8a00::7\n"); },
               /*tls=*/false, /*ipv6=*/true),
        mock_(kSecretId, kSecretKey, /*tls=*/false) {
    mock_.AddRecord("example.org", {"11", "www", "A", "198.51.100.7"});
  }
  std::string WriteConfig(const std::string& domains, const std::string& common = "") {
    return dir_.Write("vorla.ini",
                      "[common]\nsecret_id = " + std::string(kSecretId) +
                          "\nsecret_key = " + kSecretKey + "\nip_url = " + echo_.Url("/") +
                          "\nip6_url = " + echo6_.Url("/") + "\napi_url = " + mock_.BaseUrl() +
                          "\ncreate_missing = yes\n" + common + domains);
  }
  static std::string Domain(const std::string& name, const std::string& type = "A",
                            const std::string& extra = "") {
    return "[domain<" + name + type + ">]\ndomain = example.org\nprefix = " + name +
           "\ntype = " + type + "\n" + extra;
  }
  // Starts the program with its clock run `scale` times as fast.
  ChildProcess Start(const std::string& path, int scale = 1) {
    std::vector<std::string> env;
    if (scale > 1) env.push_back("VORLA_TEST_TIME_SCALE=" + std::to_string(scale));
    return ChildProcess({VORLA_BINARY, "-c", path}, env);
  }
  size_t Count(const std::string& action) {
    std::vector<std::string> actions = mock_.Actions();
    return std::count(actions.begin(), actions.end(), action);
  }
  // Waits until `pred` holds, at most 20 s.
  static bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  // The zone's records of `name` and `type`.
  std::vector<MockRecord> Named(const std::string& name, const std::string& type) {
    std::vector<MockRecord> out;
    for (const MockRecord& r : mock_.Zone("example.org")) {
      if (r.name == name && r.type == type) out.push_back(r);
    }
    return out;
  }
  void SetIp(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mu_);
    ip_ = ip;
  }

  testing_support::TempDir dir_;
  std::mutex mu_;
  std::string ip_ = "198.51.100.7";  // guarded by mu_
  HttpServer echo_;
  HttpServer echo6_;
  MockApi3 mock_;
};

// A missing "A" and a missing "AAAA" record: each created once, with
// exactly the fields of the contract; the passes after it send nothing.
TEST_F(CreateMissingTest, CreatesEachMissingRecordOnce) {
  ChildProcess child = Start(WriteConfig(Domain("nas") + Domain("nas", "AAAA")), 300);
  ASSERT_TRUE(Eventually([&] { return Count("CreateRecord") == 2; })) << child.err();
  // Ten more passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ((std::vector<std::string>{"DescribeRecordList", "CreateRecord", "DescribeRecordList",
                                      "CreateRecord"}),
            mock_.Actions());
  std::vector<HttpRequest> requests = mock_.server().Requests();
  EXPECT_EQ(R"({"Domain":"example.org","RecordLine":"默认","RecordLineId":"0","RecordType":"A",)"
            R"("SubDomain":"nas","Value":"198.51.100.7"})",
            requests[1].body);
  EXPECT_EQ(R"({"Domain":"example.org","RecordLine":"默认","RecordLineId":"0",)"
            R"("RecordType":"AAAA","SubDomain":"nas","Value":"2409:8a00::7"})",
            requests[3].body);
  EXPECT_EQ(1u, Named("nas", "A").size());
  EXPECT_EQ(1u, Named("nas", "AAAA").size());
  std::vector<std::string> lines = StampedMessages(child.err());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ("公网IP：198.51.100.7，域名记录：nas.example.org，已创建", lines[0]);
  EXPECT_EQ("公网IP：2409:8a00::7，域名记录：nas.example.org，已创建", lines[1]);
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i] == "公网IP：198.51.100.7，没有变化" ||
                lines[i] == "公网IP：2409:8a00::7，没有变化")
        << lines[i];
  }
}

// DNSPod lists a new record only after a while. A new address in that
// window: the passes read the record, find nothing, and neither create it
// again nor call it a failure; once listed, it is set to the new address.
TEST_F(CreateMissingTest, ARecordNotListedYetIsNeitherCreatedAgainNorAFailure) {
  mock_.SetListDelay(std::chrono::milliseconds(2000));  // two minutes of the program's clock
  ChildProcess child = Start(WriteConfig(Domain("nas")), 60);
  ASSERT_TRUE(Eventually([&] { return Count("CreateRecord") == 1; })) << child.err();
  SetIp("198.51.100.8");
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("公网IP：198.51.100.8，域名记录：nas.example.org，刷新成功") !=
           std::string::npos;
  })) << child.err();
  EXPECT_EQ(1u, Count("CreateRecord"));
  EXPECT_GE(Count("DescribeRecordList"), 3u);  // read in the window too
  EXPECT_EQ(1u, Count("ModifyDynamicDNS"));
  EXPECT_EQ((std::vector<std::string>{"公网IP：198.51.100.7，域名记录：nas.example.org，已创建",
                                      "公网IP：198.51.100.8，域名记录：nas.example.org，刷新成功"}),
            StampedMessages(child.err()));
  std::vector<MockRecord> nas = Named("nas", "A");
  ASSERT_EQ(1u, nas.size());
  EXPECT_EQ("198.51.100.8", nas[0].value);
}

// InvalidParameter.DomainRecordExist: the record exists (not listed yet):
// no second create, no failure, and it is read again on the next pass.
TEST_F(CreateMissingTest, ARecordThatExistsIsNotCreatedAgain) {
  mock_.AddRecord("example.org", {"12", "nas", "A", "198.51.100.7"});
  mock_.HideRecord("12", std::chrono::milliseconds(1500));  // 45 s of the program's clock
  ChildProcess child = Start(WriteConfig(Domain("nas")), 30);
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("公网IP：198.51.100.7，域名记录：nas.example.org，刷新成功") !=
           std::string::npos;
  })) << child.err();
  EXPECT_EQ(1u, Count("CreateRecord"));
  EXPECT_EQ((std::vector<std::string>{"公网IP：198.51.100.7，域名记录：nas.example.org，刷新成功"}),
            StampedMessages(child.err()));
  EXPECT_EQ(1u, Named("nas", "A").size());
}

// A list that fails in any way proves nothing: no create.
TEST_F(CreateMissingTest, AFailedListNeverCreates) {
  struct Case {
    const char* name;
    HttpReply reply;
    const char* line;  // the start of the line the failure logs
  } cases[] = {
      {"HTTP 500", HttpReply::Text("{}", 500),
       "公网IP：198.51.100.7，域名记录：nas.example.org，刷新失败"},
      {"undecodable", HttpReply::Text("<html>busy</html>"),
       "公网IP：198.51.100.7，域名记录：nas.example.org，刷新失败"},
      {"a refusal that pauses", HttpReply::Text(Api3Failure("AuthFailure.SecretIdNotFound", "x")),
       "DNSPod拒绝请求（AuthFailure.SecretIdNotFound：x"},
      {"a refusal of the record", HttpReply::Text(Api3Failure("InternalError", "x")),
       "公网IP：198.51.100.7，域名记录：nas.example.org，刷新失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockApi3 mock(kSecretId, kSecretKey, /*tls=*/false);
    mock.AddZone("example.org");
    mock.SetOverride([&](const HttpRequest& r) -> std::optional<HttpReply> {
      if (r.Header("X-TC-Action") == "DescribeRecordList") return c.reply;
      return std::nullopt;
    });
    std::string path =
        dir_.Write("fail.ini", "[common]\nsecret_id = " + std::string(kSecretId) +
                                   "\nsecret_key = " + kSecretKey + "\nip_url = " + echo_.Url("/") +
                                   "\napi_url = " + mock.BaseUrl() + "\ncreate_missing = yes\n" +
                                   Domain("nas"));
    ChildProcess child = Start(path);
    ASSERT_TRUE(child.WaitForErr([&](const std::string& err) {
      return err.find(c.line) != std::string::npos;
    })) << child.err();
    EXPECT_EQ(std::vector<std::string>{"DescribeRecordList"}, mock.Actions());
  }
}

// A section may say no for itself: its record is "not found" as without the
// key, and the others are created.
TEST_F(CreateMissingTest, ASectionMaySayNo) {
  ChildProcess child =
      Start(WriteConfig(Domain("nas", "A", "create_missing = no\n") + Domain("box")));
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return std::count(err.begin(), err.end(), '\n') >= 2;
  })) << child.err();
  EXPECT_EQ((std::vector<std::string>{"公网IP：198.51.100.7，域名记录：nas.example.org，刷新失败",
                                      "公网IP：198.51.100.7，域名记录：box.example.org，已创建"}),
            StampedMessages(child.err()));
  EXPECT_EQ(1u, Count("CreateRecord"));
  EXPECT_EQ(0u, Named("nas", "A").size());
}

// Many passes of a simulated clock with faults drawn at random: lists that
// fail, arrive too late or say nothing of new records for a while, creates
// whose reply is lost after DNSPod made the record, refusals that pause,
// addresses that change. Every configured name and type ends with exactly
// one record, and none ever has two.
// One run of the table below, with the random draws of `seed`.
void RunFaultTable(unsigned seed) {
  using namespace vorla;
  testing_support::FakeClock clock;
  std::mutex mu;
  std::string ip = "198.51.100.1";                          // guarded by mu
  std::map<std::string, int> faults;                        // guarded by mu
  std::mt19937 random(seed);                                // guarded by mu
  std::uniform_real_distribution<double> chance(0.0, 1.0);  // used under mu
  bool faulty = true;                                       // guarded by mu
  auto draw = [&](const char* fault, double p) {
    if (!faulty || chance(random) >= p) return false;
    ++faults[fault];
    return true;
  };
  HttpServer echo([&](const HttpRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    return HttpReply::Text(ip + "\n");
  });
  HttpServer echo6([](const HttpRequest&) { return HttpReply::Text("2409:8a00::7\n"); },
                   /*tls=*/false, /*ipv6=*/true);
  MockApi3 mock(kSecretId, kSecretKey, /*tls=*/false);
  mock.AddZone("example.org");
  mock.SetNow([&] { return clock.Now(); });
  mock.SetOverride([&](const HttpRequest& r) -> std::optional<HttpReply> {
    std::lock_guard<std::mutex> lock(mu);
    if (r.Header("X-TC-Action") != "DescribeRecordList") return std::nullopt;
    if (draw("list: HTTP 500", 0.08)) return HttpReply::Text("{}", 500);
    if (draw("list: undecodable", 0.05)) return HttpReply::Text("{\"Response\":");
    if (draw("list: too late", 0.03)) {
      HttpReply late = HttpReply::Text("{}");
      late.delay = std::chrono::milliseconds(400);
      return late;
    }
    if (draw("list: refusal that pauses", 0.02)) {
      return HttpReply::Text(Api3Failure("RequestLimitExceeded", "x"));
    }
    return std::nullopt;
  });
  std::atomic<int> created{0};
  mock.SetAfter([&](const HttpRequest& r, HttpReply& reply) {
    std::lock_guard<std::mutex> lock(mu);
    if (r.Header("X-TC-Action") != "CreateRecord") return;
    if (reply.body.find("\"Error\"") == std::string::npos) ++created;
    if (draw("create: made, reply lost", 0.25)) reply.fault = HttpReply::Fault::kReset;
    if (draw("create: made, HTTP 502", 0.10)) reply = HttpReply::Text("bad gateway", 502);
  });

  HttpOptions options;
  options.timeout = std::chrono::milliseconds(200);
  HttpClient http(options);
  ApiRules rules(clock);
  ServerClock serverClock;
  DNSPodApi3 client(kSecretId, kSecretKey, mock.BaseUrl(), http, rules, serverClock, clock);
  Config config;
  config.SecretId = kSecretId;
  config.SecretKey = kSecretKey;
  config.IpUrl = echo.Url("/");
  config.Ip6Url = echo6.Url("/");
  config.VerifyMinutes = 5;  // deletions in the console are seen
  for (const auto& [name, type] : {std::pair{"nas", "A"}, {"box", "A"}, {"nas", "AAAA"}}) {
    DomainConfig entry("example.org", name, type, std::string("domain<") + name + type + ">");
    entry.CreateMissing = true;
    config.DomainList.push_back(entry);
  }
  PassState state;
  testing_support::LogCapture log;
  Creations creations;
  PassServices services{http, state, log.logger(), rules, clock, nullptr, {}, &creations};

  auto mostOfOneName = [&] {
    std::map<std::string, int> count;
    for (const MockRecord& r : mock.Zone("example.org")) ++count[r.name + " " + r.type];
    int most = 0;
    for (const auto& [key, n] : count) most = std::max(most, n);
    return std::pair{count.size(), most};
  };
  std::uniform_int_distribution<int> hidden(0, 90);
  const int kPasses = 500;
  for (int pass = 0; pass < kPasses; ++pass) {
    {
      std::lock_guard<std::mutex> lock(mu);
      faulty = pass < kPasses - 60;  // then ten quiet minutes, half an hour of passes
      if (faulty && chance(random) < 0.3) {
        ip = "198.51.100." + std::to_string(2 + pass % 200);
        ++faults["new address"];
      }
      if (faulty && chance(random) < 0.08) {
        const DomainConfig& entry = config.DomainList[pass % config.DomainList.size()];
        if (mock.DeleteRecords("example.org", entry.Prefix, entry.Type) > 0) {
          ++faults["record deleted in the console"];
        }
      }
      mock.SetListDelay(std::chrono::seconds(faulty ? hidden(random) : 0));
    }
    UpdateDnspodDdnsRecord(client, config, services);
    ASSERT_LE(mostOfOneName().second, 1) << "a second record, pass " << pass;
    clock.Advance(std::chrono::seconds(30));
  }
  auto [names, most] = mostOfOneName();
  EXPECT_EQ(3u, names);
  EXPECT_EQ(1, most);
  std::string table;
  int injected = 0;
  for (const auto& [fault, n] : faults) {
    table += "  " + fault + ": " + std::to_string(n) + "\n";
    injected += fault == "new address" || fault.starts_with("record deleted") ? 0 : n;
  }
  std::vector<std::string> actions = mock.Actions();
  std::printf(
      "seed %u: passes %d, faults injected %d, CreateRecord sent %zu, records created %d (%zu "
      "deleted in "
      "the console), duplicates 0\n%s",
      seed, kPasses, injected,
      static_cast<size_t>(std::count(actions.begin(), actions.end(), "CreateRecord")),
      created.load(), static_cast<size_t>(faults["record deleted in the console"]), table.c_str());
  for (const MockRecord& r : mock.Zone("example.org")) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(r.type == "A" ? ip : "2409:8a00::7", r.value) << r.name << " " << r.type;
  }
  EXPECT_EQ(std::vector<std::string>{}, mock.TakeProblems());
}

TEST(CreateMissingFaults, ExactlyOneRecordPerNameAndTypeWhateverHappens) {
  for (unsigned seed : {20261216u, 1u, 2u}) {
    SCOPED_TRACE(seed);
    RunFaultTable(seed);
  }
}

}  // namespace
