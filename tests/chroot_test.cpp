// The self-contained program alone in an empty root, as on a router: no
// shared library, no NSS module (the one nsswitch.conf names does not
// exist), names from /etc/hosts and from a DNS server on loopback through
// c-ares, the anchors at Debian's bundle path. Over HTTP and HTTPS it sets
// its records; the status server and the probe (the program under the name
// vorla-health) answer; SIGHUP reloads, SIGTERM ends it with status 0.
//
// Runs the program VORLA_TEST_BINARY names (scripts/static's; another
// architecture's runs through qemu-user), in network and mount namespaces
// of its own (root); skipped, saying why, for a program that needs a
// program interpreter (this build's) or without root.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/dns_server.h"
#include "tests/support/http_server.h"
#include "tests/support/mock_dnspod.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::ChildProcess;
using testing_support::DnsServer;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;
using testing_support::HttpServerOptions;
using testing_support::MockDnspod;

std::string namespaceProblem = "not started";

// True when the ELF file at `path` asks for a program interpreter.
bool NeedsInterpreter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char ident[EI_NIDENT] = {};
  in.read(reinterpret_cast<char*>(ident), EI_NIDENT);
  in.seekg(0);
  if (ident[EI_CLASS] == ELFCLASS64) {
    Elf64_Ehdr header;
    in.read(reinterpret_cast<char*>(&header), sizeof header);
    for (int i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr program;
      in.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
      in.read(reinterpret_cast<char*>(&program), sizeof program);
      if (program.p_type == PT_INTERP) return true;
    }
    return false;
  }
  Elf32_Ehdr header;
  in.read(reinterpret_cast<char*>(&header), sizeof header);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf32_Phdr program;
    in.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
    in.read(reinterpret_cast<char*>(&program), sizeof program);
    if (program.p_type == PT_INTERP) return true;
  }
  return false;
}

// An empty root holding the program (and its probe, a link), /etc/hosts
// and /dev/urandom (bound to the host's); what else a test writes there.
class ChrootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
    const std::string binary = VORLA_BINARY;
    if (NeedsInterpreter(binary)) {
      GTEST_SKIP() << binary << " needs a program interpreter; set VORLA_TEST_BINARY to a "
                   << "self-contained build (scripts/static)";
    }
    root_ = dir_.path() + "/root";
    for (const char* sub : {"/bin", "/dev", "/etc/ssl/certs"}) {
      std::filesystem::create_directories(root_ + sub);
    }
    std::filesystem::copy_file(binary, root_ + "/bin/vorla");
    ASSERT_EQ(0, ::symlink("vorla", (root_ + "/bin/vorla-health").c_str()));
    Write("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n");
    Write("/dev/urandom", "");
    ASSERT_EQ(0,
              ::mount("/dev/urandom", (root_ + "/dev/urandom").c_str(), nullptr, MS_BIND, nullptr))
        << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount((root_ + "/dev/urandom").c_str());
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_ + name) << text;
  }

  testing_support::TempDir dir_;
  std::string root_;
  bool mounted_ = false;
};

TEST_F(ChrootTest, AnEmptyRootIsEnough) {
  const std::string& root = root_;
  auto write = [&](const std::string& name, const std::string& text) { Write(name, text); };
  write("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  write("/etc/nsswitch.conf", "hosts: nothing-such\n");
  write("/etc/ssl/certs/ca-certificates.crt", testing_support::TestCaPem("chroot"));

  // An echo over HTTPS (its name, localhost, from /etc/hosts) and one over
  // HTTP by a name only the DNS server knows.
  HttpServerOptions tls;
  tls.tls = true;
  tls.issuer = "chroot";
  HttpServer secure([](const HttpRequest&) { return HttpReply::Text("198.51.100.7\n"); }, tls);
  HttpServer plain([](const HttpRequest&) { return HttpReply::Text("203.0.113.9\n"); });
  DnsServer dns("127.0.0.1", 53);
  ASSERT_TRUE(dns.listening());
  dns.Set("echo.vorla.test", testing_support::kDnsA, {"127.0.0.1"});
  MockDnspod mock("12,abc", /*tls=*/false);
  mock.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
  mock.AddRecord("example.org", {"12", "www", "A", "192.0.2.1"});
  int statusPort = testing_support::FreeLoopbackPort();
  write("/vorla.ini", "[common]\nid = 12\ntoken = abc\napi_url = " + mock.BaseUrl() +
                          "\nip_url = https://localhost:" + std::to_string(secure.port()) +
                          "/\nstatus_listen = 127.0.0.1:" + std::to_string(statusPort) +
                          "\n[domain<home>]\ndomain = example.org\nprefix = home\n"
                          "[domain<www>]\ndomain = example.org\nprefix = www\n"
                          "ip_url = http://echo.vorla.test:" +
                          std::to_string(plain.port()) + "/\n");

  ChildProcess child({"/usr/sbin/chroot", root, "/bin/vorla", "-c", "/vorla.ini"});
  EXPECT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("公网IP：198.51.100.7，域名记录：home.example.org，刷新成功") !=
               std::string::npos &&
           err.find("公网IP：203.0.113.9，域名记录：www.example.org，刷新成功") !=
               std::string::npos;
  })) << child.err();
  EXPECT_FALSE(dns.Queries().empty());

  // The server listened before the first pass began.
  testing_support::RunResult probe = testing_support::RunProgram(
      {"/usr/sbin/chroot", root, "/bin/vorla-health", "-c", "/vorla.ini"});
  EXPECT_EQ(0, probe.exitStatus) << probe.out << probe.err;
  EXPECT_EQ("ok\n", probe.out);

  child.Kill(SIGHUP);
  EXPECT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("配置已重新加载") != std::string::npos;
  })) << child.err();
  child.Kill(SIGTERM);
  ASSERT_TRUE(child.Wait());
  EXPECT_EQ(0, child.exitStatus()) << child.err();
}

// Without /etc/resolv.conf and without a CA bundle the program says so:
// one line for each when it first appears, and /status's problem carries
// the same reason (the echo services themselves are never asked).
TEST_F(ChrootTest, SaysWhyItCannotLookUp) {
  const std::string& root = root_;
  auto write = [&](const std::string& name, const std::string& text) { Write(name, text); };
  HttpServerOptions tls;
  tls.tls = true;
  tls.issuer = "chroot";
  HttpServer secure([](const HttpRequest&) { return HttpReply::Text("198.51.100.7\n"); }, tls);
  MockDnspod mock("12,abc", /*tls=*/false);
  mock.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
  mock.AddRecord("example.org", {"12", "www", "A", "192.0.2.1"});
  int statusPort = testing_support::FreeLoopbackPort();
  write("/vorla.ini", "[common]\nid = 12\ntoken = abc\napi_url = " + mock.BaseUrl() +
                          "\nip_url = https://localhost:" + std::to_string(secure.port()) +
                          "/\nstatus_listen = 127.0.0.1:" + std::to_string(statusPort) +
                          "\n[domain<home>]\ndomain = example.org\nprefix = home\n"
                          "[domain<www>]\ndomain = example.org\nprefix = www\n"
                          "ip_url = http://echo.vorla.test:1/\n");
  ChildProcess child({"/usr/sbin/chroot", root, "/bin/vorla", "-c", "/vorla.ini"},
                     {"VORLA_TEST_TIME_SCALE=100"});
  const std::string bundle = "no CA bundle at /etc/ssl/certs/ca-certificates.crt";
  const std::string resolver = "no /etc/resolv.conf, so echo.vorla.test cannot be resolved";
  EXPECT_TRUE(child.WaitForErr([&](const std::string& err) {
    return err.find("公网IP查询失败（https://localhost:" + std::to_string(secure.port()) + "）：" +
                    bundle) != std::string::npos &&
           err.find("公网IP查询失败（http://echo.vorla.test:1）：" + resolver) != std::string::npos;
  })) << child.err();
  EXPECT_TRUE(secure.Requests().empty());
  // The status document says the same.
  std::string document;
  for (int i = 0; i < 200 && document.find(resolver) == std::string::npos; ++i) {
    int fd = testing_support::ConnectLoopback(statusPort);
    if (fd >= 0) {
      const std::string get =
          "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
      ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
      bool closed = false;
      document = testing_support::ReadUntilClosed(fd, std::chrono::seconds(5), &closed);
      ::close(fd);
    }
  }
  EXPECT_NE(std::string::npos, document.find("address lookup failed: " + bundle)) << document;
  EXPECT_NE(std::string::npos, document.find("address lookup failed: " + resolver)) << document;
  // Once each while the reasons stay.
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(1u, count(child.err(), bundle)) << child.err();
  child.Kill(SIGTERM);
  ASSERT_TRUE(child.Wait());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists, so that the whole process moves: a network of
  // its own (port 53 on loopback is free) and mounts of its own.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    namespaceProblem = std::string("cannot create network and mount namespaces (needs root): ") +
                       std::strerror(errno);
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             std::system("ip link set lo up >/dev/null 2>&1") != 0) {
    namespaceProblem = "cannot set up the namespaces (is iproute2 installed?)";
  } else {
    namespaceProblem.clear();
  }
  return RUN_ALL_TESTS();
}
