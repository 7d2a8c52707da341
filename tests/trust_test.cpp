// The system's trust anchors through the real program: a CA only in the
// bundle and one only as a hashed file in the directory are trusted; a
// reload applies the anchors it reads, both ways. The test runs in a mount
// namespace of its own (root; skipped otherwise) with a directory of its
// own over /etc/ssl/certs, where libcurl's defaults name the bundle and
// the directory.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/child_process.h"
#include "tests/support/http_server.h"
#include "tests/support/mock_dnspod.h"
#include "tests/support/notify_socket.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::ChildProcess;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::HttpServerOptions;
using testing_support::TestCaHashedName;
using testing_support::TestCaPem;

std::string namespaceProblem = "not started";
constexpr char kCerts[] = "/etc/ssl/certs";

// An echo service over TLS with a certificate `issuer` signed, closing its
// connections (each pass makes a new one) and resuming sessions.
std::unique_ptr<HttpServer> Echo(const std::string& issuer, const std::string& address) {
  HttpServerOptions o;
  o.tls = true;
  o.issuer = issuer;
  o.closeAfterReply = true;
  o.ticketKeys = std::string(80, 'k');
  return std::make_unique<HttpServer>(
      [address](const HttpRequest&) { return HttpReply::Text(address + "\n"); }, o);
}

// The status line of the first pass after `after` status lines whose text
// ends the way `until` says.
std::string StatusWhen(testing_support::NotifySocket& manager,
                       const std::function<bool(const std::string&)>& until) {
  std::string status;
  for (int i = 0; i < 100; ++i) {
    std::optional<std::string> message = manager.Receive();
    if (!message) break;
    if (!message->starts_with("STATUS=")) continue;
    status = message->substr(7);
    if (until(status)) break;
  }
  return status;
}

TEST(TrustTest, TheBundleAndTheDirectoryAsAReloadFindsThem) {
  if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
  testing_support::TempDir dir;
  auto write = [](const std::string& name, const std::string& text) {
    FILE* f = std::fopen((std::string(kCerts) + "/" + name).c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  // A bundle with a CA of its own beside the directory's hashed files.
  write("ca-certificates.crt", TestCaPem("bundle") + TestCaPem("both"));
  write(TestCaHashedName("both"), TestCaPem("both"));
  write(TestCaHashedName("directory"), TestCaPem("directory"));
  auto bundleEcho = Echo("bundle", "198.51.100.7");
  auto directoryEcho = Echo("directory", "198.51.100.8");
  testing_support::MockDnspod mock("12,abc", /*tls=*/false);
  mock.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
  mock.AddRecord("example.org", {"12", "www", "A", "192.0.2.1"});
  std::string path =
      dir.Write("vorla.ini", "[common]\nid = 12\ntoken = abc\napi_url = " + mock.BaseUrl() +
                                 "\nip_url = " + bundleEcho->Url("/") +
                                 "\n[domain<home>]\ndomain = example.org\nprefix = home\n"
                                 "[domain<www>]\ndomain = example.org\nprefix = www\nip_url = " +
                                 directoryEcho->Url("/") + "\n");
  testing_support::NotifySocket manager(dir.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  ChildProcess child({VORLA_BINARY, "-c", path},
                     {"NOTIFY_SOCKET=" + manager.name(), "VORLA_TEST_TIME_SCALE=100"});
  const std::string bothHold = "198.51.100.7 on 1 of 1 records; 198.51.100.8 on 1 of 1 records";
  auto holding = [&](const std::string& s) { return s.starts_with(bothHold); };
  EXPECT_TRUE(holding(StatusWhen(manager, holding))) << child.err();

  // Both CAs removed: once the reload has read that, no new connection is
  // verified with them (though the servers would resume the sessions made
  // before), and no request reaches either service.
  write("ca-certificates.crt", TestCaPem("both"));
  ::unlink((std::string(kCerts) + "/" + TestCaHashedName("directory")).c_str());
  child.Kill(SIGHUP);
  auto failing = [](const std::string& s) {
    return s.starts_with("address lookup failed; address lookup failed");
  };
  EXPECT_TRUE(failing(StatusWhen(manager, failing))) << child.err();
  size_t asked = bundleEcho->Requests().size() + directoryEcho->Requests().size();
  EXPECT_TRUE(failing(StatusWhen(manager, [](const std::string&) { return true; })));
  EXPECT_EQ(asked, bundleEcho->Requests().size() + directoryEcho->Requests().size());

  // Both back: trusted again after the next reload.
  write("ca-certificates.crt", TestCaPem("bundle") + TestCaPem("both"));
  write(TestCaHashedName("directory"), TestCaPem("directory"));
  child.Kill(SIGHUP);
  EXPECT_TRUE(holding(StatusWhen(manager, holding))) << child.err();
  child.Kill(SIGTERM);
  EXPECT_TRUE(child.Wait());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists, so that the whole process moves: mounts of
  // its own, with an empty directory over the system's anchors.
  static testing_support::TempDir certs;
  if (::unshare(CLONE_NEWNS) != 0) {
    namespaceProblem =
        std::string("cannot create a mount namespace (needs root): ") + std::strerror(errno);
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(certs.path().c_str(), kCerts, nullptr, MS_BIND, nullptr) != 0) {
    namespaceProblem =
        std::string("cannot mount a directory over ") + kCerts + ": " + std::strerror(errno);
  } else {
    namespaceProblem.clear();
  }
  return RUN_ALL_TESTS();
}
