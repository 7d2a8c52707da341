// Multi-WAN homes: two sections of one name, on lines 电信 and 联通, each
// take their address from their own uplink. The test runs in a network
// namespace of its own (root; skipped otherwise) with two uplinks, wan1 and
// wan2, each into a namespace of its own that holds an echo service on the
// same address, answering the caller's address as it sees it. Routes send
// that address out of wan1 unless a request is bound to wan2.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/http_server.h"
#include "tests/support/mock_dnspod.h"
#include "tests/support/network_namespace.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::ChildProcess;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::MockDnspod;

std::string namespaceProblem;  // empty when the test runs in its own namespace

constexpr char kEchoAddress[] = "192.0.2.80";

using testing_support::Ip;

// An uplink's far side: a namespace of its own (made by a thread that
// stays in it while setting it up), holding `peerLink` with `gateway` and
// an echo service on kEchoAddress:`port` (0: an ephemeral one).
class Uplink {
 public:
  Uplink(const std::string& peerLink, const std::string& gateway, int port) {
    int tid = 0;
    bool moved = false, ready = false;
    std::mutex mu;
    std::condition_variable cv;
    std::thread thread([&] {
      bool ok = ::unshare(CLONE_NEWNET) == 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        tid = ok ? static_cast<int>(::syscall(SYS_gettid)) : -1;
      }
      cv.notify_all();
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return moved; });
      lock.unlock();
      // Commands started here run in this thread's namespace, and so do the
      // server's threads.
      if (ok && Ip("link set lo up") && Ip("link set " + peerLink + " up") &&
          Ip("addr add " + gateway + "/24 dev " + peerLink) &&
          Ip(std::string("addr add ") + kEchoAddress + "/32 dev lo")) {
        testing_support::HttpServerOptions options;
        options.address = kEchoAddress;
        options.port = port;
        echo_ = std::make_unique<HttpServer>(
            [](const HttpRequest& r) { return HttpReply::Text(r.peer + "\n"); }, options);
      }
      lock.lock();
      ready = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return tid != 0; });
    if (tid > 0) Ip("link set " + peerLink + " netns " + std::to_string(tid));
    moved = true;
    cv.notify_all();
    cv.wait(lock, [&] { return ready; });
    lock.unlock();
    thread.join();
  }
  bool ok() const { return echo_ != nullptr; }
  int port() const { return echo_->port(); }
  size_t Requests() const { return echo_->Requests().size(); }

 private:
  std::unique_ptr<HttpServer> echo_;
};

class MultiWanTest : public ::testing::Test {
 protected:
  MultiWanTest() : mock_("12,abc", /*tls=*/false) {
    mock_.AddRecord("example.org", {"1", "home", "A", "192.0.2.1", "电信", "1", "600", "10=0"});
    mock_.AddRecord("example.org", {"2", "home", "A", "192.0.2.2", "联通", "1", "600", "10=1"});
  }
  std::string Value(const std::string& id) {
    for (const testing_support::MockRecord& r : mock_.Zone("example.org")) {
      if (r.id == id) return r.value;
    }
    return "";
  }
  // How many updates record `id` was sent.
  size_t UpdatesOf(const std::string& id) {
    size_t n = 0;
    for (const HttpRequest& r : mock_.server().Requests()) {
      if (r.Path() == "/Record.Ddns" && r.Form()["record_id"] == id) ++n;
    }
    return n;
  }
  // The route to the echo address through `link`.
  static bool Route(const std::string& link, const std::string& gateway, int metric) {
    return Ip(std::string("route replace ") + kEchoAddress + " via " + gateway + " dev " + link +
              " metric " + std::to_string(metric));
  }
  // `link`'s address `from` becomes `to`; its route is made again (it left
  // with the address).
  static bool NewAddress(const std::string& link, const std::string& from, const std::string& to,
                         const std::string& gateway, int metric) {
    return Ip("addr del " + from + "/24 dev " + link) && Ip("addr add " + to + "/24 dev " + link) &&
           Route(link, gateway, metric);
  }
  static bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 3000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  testing_support::TempDir dir_;
  MockDnspod mock_;
};

// Each line's record gets its own uplink's address: 电信's from wan1's
// interface, 联通's from the echo service asked through wan2 (as routed,
// it would answer wan1's). A new address on one uplink changes its record
// alone.
TEST_F(MultiWanTest, EachRecordTakesItsOwnUplinksAddress) {
  if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
  ASSERT_TRUE(Ip("link add wan1 type veth peer name wan1p"));
  ASSERT_TRUE(Ip("link add wan2 type veth peer name wan2p"));
  Uplink telecom("wan1p", "203.0.113.1", 0);
  ASSERT_TRUE(telecom.ok());
  Uplink unicom("wan2p", "198.51.100.1", telecom.port());
  ASSERT_TRUE(unicom.ok());
  ASSERT_TRUE(Ip("link set wan1 up") && Ip("addr add 203.0.113.2/24 dev wan1"));
  ASSERT_TRUE(Ip("link set wan2 up") && Ip("addr add 198.51.100.2/24 dev wan2"));
  ASSERT_TRUE(Route("wan1", "203.0.113.1", 10));
  ASSERT_TRUE(Route("wan2", "198.51.100.1", 20));

  const std::string echo =
      std::string("http://") + kEchoAddress + ":" + std::to_string(telecom.port()) + "/";
  std::string path = dir_.Write(
      "vorla.ini", "[common]\nid = 12\ntoken = abc\napi_url = " + mock_.BaseUrl() +
                       "\nip_url = " + echo +
                       "\n[domain<telecom>]\ndomain = example.org\nprefix = home\nline = 电信\n"
                       "ip_interface = wan1\n"
                       "[domain<unicom>]\ndomain = example.org\nprefix = home\nline = 联通\n"
                       "ip_url = " +
                       echo + "\nip_url_interface = wan2\n");
  // Ticks every 300 ms: the echo source is asked on the timer.
  ChildProcess child({VORLA_BINARY, "-c", path}, {"VORLA_TEST_TIME_SCALE=100"});
  ASSERT_TRUE(Eventually([&] { return UpdatesOf("1") == 1 && UpdatesOf("2") == 1; }))
      << child.err();
  EXPECT_EQ("203.0.113.2", Value("1"));
  EXPECT_EQ("198.51.100.2", Value("2"));
  EXPECT_EQ(0u, telecom.Requests());  // every echo request left through wan2
  EXPECT_GE(unicom.Requests(), 1u);

  // wan1's address changes: the interface watch runs a pass, and only the
  // telecom record is sent an update.
  ASSERT_TRUE(NewAddress("wan1", "203.0.113.2", "203.0.113.9", "203.0.113.1", 10));
  ASSERT_TRUE(Eventually([&] { return Value("1") == "203.0.113.9"; })) << child.err();
  // wan2's: its record follows on a later tick; the telecom one is left.
  ASSERT_TRUE(NewAddress("wan2", "198.51.100.2", "198.51.100.3", "198.51.100.1", 20));
  ASSERT_TRUE(Eventually([&] { return Value("2") == "198.51.100.3"; })) << child.err();
  EXPECT_EQ(2u, UpdatesOf("1"));
  EXPECT_EQ(2u, UpdatesOf("2"));
  EXPECT_EQ(0u, telecom.Requests());
  // The line comes once the reply is read, after the mock has the value.
  EXPECT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("公网IP：198.51.100.3，域名记录：home.example.org（联通），刷新成功") !=
           std::string::npos;
  })) << child.err();
  child.Kill(SIGTERM);
  EXPECT_TRUE(child.Wait());
}

// Two sections that would set one record from different sources would
// overwrite each other on every pass: the program does not start.
TEST_F(MultiWanTest, TheSameRecordFromTwoSourcesIsRefused) {
  std::string path = dir_.Write(
      "vorla.ini", "[common]\nid = 12\ntoken = abc\napi_url = " + mock_.BaseUrl() +
                       "\n[domain<a>]\ndomain = example.org\nprefix = home\nline = 电信\n"
                       "ip_interface = wan1\n"
                       "[domain<b>]\ndomain = example.org\nprefix = home\nline = 电信\n"
                       "ip_interface = wan2\n");
  ChildProcess child({VORLA_BINARY, "-c", path});
  ASSERT_TRUE(child.Wait());
  EXPECT_EQ(1, child.exitStatus());
  EXPECT_NE(std::string::npos, child.err().find("domain<a>, domain<b>: the same record with "
                                                "different address sources"))
      << child.err();
  EXPECT_EQ(std::string::npos, child.err().find("wan2")) << child.err();
  EXPECT_TRUE(mock_.server().Requests().empty());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists, so that the whole process moves.
  namespaceProblem = testing_support::EnterNetworkNamespace();
  return RUN_ALL_TESTS();
}
