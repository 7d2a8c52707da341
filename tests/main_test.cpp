// The start-up of the real binary, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "vorla/startup.h"

namespace {

using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;

const std::string kBanner = vorla::BannerText();
// A configuration that start-up rejects with exit status 1: it proves which
// file was read without starting the daemon.
const char kMarkerIni[] = "[common]\nip_url = ftp://marker/\n";
const char kMarkerError[] = "vorla: ip_url: not an absolute http:// or https:// URL\n";

class MainTest : public ::testing::Test {
 protected:
  // A copy of the program in a directory of its own, so that the file beside
  // it is the test's to choose.
  std::string Install(const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::string exe = dir + "/vorla";
    std::filesystem::copy_file(VORLA_BINARY, exe);
    return exe;
  }
  std::string Usage(const std::string& program, const std::string& defaultPath) {
    return vorla::UsageText(program, defaultPath);
  }

  TempDir dir_;
};

// Started under the name vorla-health (a link, as the self-contained builds
// ship it), the program is the probe: no banner, the probe's answers.
TEST_F(MainTest, UnderTheProbesNameItIsTheProbe) {
  std::string link = dir_.path() + "/vorla-health";
  ASSERT_EQ(0, ::symlink(VORLA_BINARY, link.c_str()));
  std::string file = dir_.Write("vorla.ini", "[common]\nid = 1\n");
  RunResult quiet = RunProgram({link, "-c", file});
  EXPECT_EQ(0, quiet.exitStatus) << quiet.err;
  EXPECT_EQ("status_listen is not set in " + file + ": nothing to ask\n", quiet.out);
  RunResult usage = RunProgram({link, "-x"});
  EXPECT_EQ(1, usage.exitStatus);
  EXPECT_EQ("vorla-health: usage: vorla-health [--live] [-c FILE]\n", usage.err);
}

TEST_F(MainTest, NoArgumentsAndNoFile) {
  std::string exe = Install(dir_.path() + "/bin");
  RunResult r = RunProgram({exe});
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(kBanner, r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.exitStatus);
}

TEST_F(MainTest, ReadsTheFileBesideTheExecutable) {
  std::string exe = Install(dir_.path() + "/bin");
  dir_.Write("bin/vorla.ini", kMarkerIni);
  RunResult r = RunProgram({exe});
  EXPECT_EQ(kBanner, r.out);
  EXPECT_EQ(kMarkerError, r.err);
  EXPECT_EQ(1, r.exitStatus);

  // Through a symbolic link the file beside the real executable counts.
  std::filesystem::create_directories(dir_.path() + "/link");
  std::filesystem::create_symlink(exe, dir_.path() + "/link/vorla");
  r = RunProgram({dir_.path() + "/link/vorla"});
  EXPECT_EQ(kMarkerError, r.err);
  EXPECT_EQ(1, r.exitStatus);
}

TEST_F(MainTest, HelpAndFaults) {
  std::string exe = Install(dir_.path() + "/bin");
  std::string usage = Usage(exe, dir_.path() + "/bin/vorla.ini");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-h"}, usage},
      {{"-help"}, usage},
      {{"--h"}, usage},
      {{"--help"}, usage},
      {{"-x"}, "flag provided but not defined: -x\n" + usage},
      {{"-c"}, "flag needs an argument: -c\n" + usage},
      {{"---c", "a.ini"}, "bad flag syntax: ---c\n" + usage},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(kBanner, r.out) << c.args[0];
    EXPECT_EQ(c.err, r.err) << c.args[0];
    EXPECT_EQ(2, r.exitStatus) << c.args[0];
  }
}

TEST_F(MainTest, WhichFileIsLoaded) {
  std::string exe = Install(dir_.path() + "/bin");
  dir_.Write("bin/vorla.ini", kMarkerIni);
  std::string marker = dir_.Write("marker.ini", kMarkerIni);
  std::string incomplete = dir_.Write("incomplete.ini", "[common]\nid=1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-c", ""}, 0},
      {{"-c", incomplete}, 0},
      {{"-c=" + incomplete, "extra", "-x"}, 0},
      {{"-c", marker, "-c", incomplete}, 0},
      {{"-c", incomplete, "-c", marker}, 1},
      {{"foo", "-c", incomplete}, 1},  // parsing stops at foo: the default file
      {{"-c", "-h"}, 0},               // a file named -h, no help
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(kBanner, r.out);
    EXPECT_EQ(c.status, r.exitStatus) << c.args[0] << " " << c.args[1];
    // The incomplete file says why; no file at all ("", "-h") says nothing.
    const std::string why = c.args[1].empty() || c.args[1] == "-h"
                                ? ""
                                : "vorla: " + incomplete + ": no id and token\n";
    EXPECT_EQ(c.status == 0 ? why : kMarkerError, r.err) << c.args[0] << " " << c.args[1];
  }
}

// A bad value ends the program with status 1 and one line that names the
// key and never repeats the value.
TEST_F(MainTest, BadSettingsEndWithOneLineNamingTheKey) {
  const std::string complete =
      "[common]\nid = 1\ntoken = t\n[domain<a>]\ndomain = example.org\nprefix = home\n"
      "[common]\n";
  // With API 3.0's key instead of the token.
  const std::string api3 =
      "[common]\nsecret_id = AKIDs3cr3t\nsecret_key = k3ys3cr3t\n[domain<a>]\ndomain = "
      "example.org\nprefix = home\n[common]\n";
  const std::string domain = "[domain<a>]\ndomain = example.org\nprefix = home\n[common]\n";
  struct Case {
    std::string setting;
    const char* key;
    const char* secret;  // part of the value that must not be echoed
  } cases[] = {
      {"secret_key = k3ys3cr3t", "id, token, secret_key", "k3ys3cr3t"},
      {"secret_id = AKIDs3cr3t\nsecret_key = k3ys3cr3t", "id, token, secret_id, secret_key",
       "s3cr3t"},
      {"$" + domain + "secret_id = AKIDs3cr3t", "secret_key", "s3cr3t"},
      {"$" + domain + "secret_key = k3ys3cr3t", "secret_id", "s3cr3t"},
      {"$" + api3 + "token = s3cr3t", "token, secret_id, secret_key", "s3cr3t"},
      {"$" + api3 + "api_url = https://dnspod.tencentcloudapi.com/s3cr3t", "api_url", "s3cr3t"},
      {"$" + api3 + "api_url = http://s3cr3t.example", "api_url", "s3cr3t"},
      {"on_change = bin/s3cr3t", "on_change", "s3cr3t"},
      {"on_change = /nonexistent/s3cr3t", "on_change", "s3cr3t"},
      {"on_change = /etc/passwd", "on_change", "passwd"},  // not executable
      {"on_change = /tmp", "on_change", "tmp"},
      {"webhook_url = ftp://s3cr3t.example/", "webhook_url", "s3cr3t"},
      {"webhook_url = s3cr3t", "webhook_url", "s3cr3t"},
      {"webhook_url = https://hook.example/{{event}}\nwebhook_body = {\"s3cr3t\":", "webhook_body",
       "s3cr3t"},
      {"webhook_body = {\"text\":\"s3cr3t\"}", "webhook_body", "s3cr3t"},
      {"api_url = https://user:s3cr3t@dnsapi.cn", "api_url", "s3cr3t"},
      {"api_url = https://dnsapi.cn?s3cr3t", "api_url", "s3cr3t"},
      {"verify_minutes = 4s3cr3t", "verify_minutes", "s3cr3t"},
      {"verify_minutes = 3", "verify_minutes", "= 3"},
      {"ip_url = https://a.example/ ftp://s3cr3t/", "ip_url", "s3cr3t"},
      {"ip_url = https://a.example/ https://b.example/\nip_quorum = 3", "ip_quorum", "= 3"},
      {"ip_quorum = 0", "ip_quorum", "= 0"},
      {"ip_quorum = two", "ip_quorum", "two"},
      {"ip_interface = eth/0s3cr3t", "ip_interface", "s3cr3t"},
      {"ip_interface = ppp0\nip_url = https://s3cr3t.example/", "ip_interface, ip_url", "s3cr3t"},
      {"ip6_url = file:///s3cr3t", "ip6_url", "s3cr3t"},
      {"ip6_quorum = 2", "ip6_quorum", "= 2"},
      {"ip6_interface = a b s3cr3t", "ip6_interface", "s3cr3t"},
      {"ip6_interface = ppp0\nip6_url = https://s3cr3t.example/", "ip6_interface, ip6_url",
       "s3cr3t"},
      {"[domain<a>]\ntype = MX", "domain<a> type", "MX"},
      {"[domain<a>]\ntype = aaaa", "domain<a> type", "aaaa"},
      {"create_missing = s3cr3t", "create_missing", "s3cr3t"},
      {"create_missing = yes", "create_missing", "= yes"},  // needs API 3.0
      {"[domain<a>]\ncreate_missing = yes", "domain<a> create_missing", "= yes"},
      {"$" + api3 + "[domain<a>]\ncreate_missing = Yes", "domain<a> create_missing", "Yes"},
      {"[domain<b>]\ndomain = example.org\nprefix = nas\ntype = AAAA\nip6_suffix = ::s3cr3t",
       "domain<b> ip6_suffix", "s3cr3t"},
      {"[domain<b>]\ndomain = example.org\nprefix = nas\ntype = AAAA\nip6_suffix = ::1/129",
       "domain<b> ip6_suffix", "129"},
      {"[domain<b>]\ndomain = example.org\nprefix = nas\ntype = AAAA\nip6_suffix = 2409::1",
       "domain<b> ip6_suffix", "2409"},
      {"[domain<b>]\ndomain = example.org\nprefix = nas\nip6_suffix = ::5e", "domain<b> ip6_suffix",
       "5e"},
      // A file saved in GBK or Latin-1.
      {"[domain<b>]\ndomain = example.org\nprefix = \xB9\xFAs3cr3t", "domain<b> prefix", "s3cr3t"},
      {"[domain<b>]\ndomain = caf\xE9s3cr3t.org\nprefix = www", "domain<b> domain", "s3cr3t"},
      {"[domain<a>]\nline = 电信\x7Fs3cr3t", "domain<a> line", "s3cr3t"},
      {"[domain<a>]\nremark = " + std::string(60, 'r') + "s3cr3t", "domain<a> remark", "s3cr3t"},
      {"[domain<a>]\nip_url = gopher://s3cr3t/", "domain<a> ip_url", "s3cr3t"},
      {"[domain<a>]\nip_url_interface = s3cr3t/0", "domain<a> ip_url_interface", "s3cr3t"},
      {"ip_url_interface = s3cr3t:0", "ip_url_interface", "s3cr3t"},
      {"ip6_url_interface = s3cr3t/bad", "ip6_url_interface", "s3cr3t"},
      {"[domain<a>]\nip6_interface = s3cr3t", "domain<a> ip6_interface", "s3cr3t"},
      {"status_listen = s3cr3t:80", "status_listen", "s3cr3t"},
      {"status_listen = localhost:8053", "status_listen", "localhost"},
      {"status_listen = ::1:8053", "status_listen", "::1"},  // IPv6 needs brackets
      {"status_listen = [127.0.0.1]:8053", "status_listen", "127.0.0.1"},
      {"status_listen = 127.0.0.1", "status_listen", "127.0.0.1"},
      {"status_listen = 127.0.0.1:65536", "status_listen", "65536"},
      {"status_listen = 127.0.0.1:0", "status_listen", ":0"},
      {"status_listen = 192.0.2.10:8053", "status_listen", "192.0.2.10"},  // needs a token
      {"status_listen = [::]:8053", "status_listen", "8053"},
      {"status_listen = 127.0.0.1:8053\nstatus_token = short-s3cr3t", "status_token", "s3cr3t"},
      {"status_listen = 127.0.0.1:8053\nstatus_token = \"with spaces s3cr3t 0123\"", "status_token",
       "s3cr3t"},
      {"status_token = s3cr3t-0123456789abcdef", "status_token", "s3cr3t"},  // no listen
      {"$" + api3 + "[domain<a>]\nservice = s3cr3t", "domain<a> service", "s3cr3t"},
      {"[domain<a>]\nservice = edgeone", "domain<a> service", "= edgeone"},  // needs API 3.0
      {"$" + api3 + "[domain<a>]\nservice = edgeone\nzone_id = zone-s3cr3t!", "domain<a> zone_id",
       "s3cr3t"},
      {"$" + api3 + "[domain<a>]\nzone_id = zone-s3cr3t", "domain<a> zone_id", "s3cr3t"},
      {"$" + api3 + "[domain<a>]\nservice = edgeone\nremark = s3cr3t", "domain<a> remark",
       "s3cr3t"},
      {"$" + api3 + "edgeone_url = http://s3cr3t.example", "edgeone_url", "s3cr3t"},
  };
  for (const Case& c : cases) {
    // A setting starting with "$" is the whole file.
    std::string text = c.setting[0] == '$' ? c.setting.substr(1) : complete + c.setting;
    std::string path = dir_.Write("bad.ini", text + "\n");
    RunResult r = RunProgram({VORLA_BINARY, "-c", path});
    EXPECT_EQ(1, r.exitStatus) << c.setting;
    EXPECT_EQ(kBanner, r.out);
    EXPECT_TRUE(r.err.starts_with(std::string("vorla: ") + c.key + ": ")) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find(c.secret)) << r.err;
  }
}

// Under the journal (JOURNAL_STREAM names standard error) a file that
// cannot be used still ends with status 0, but says why, at error priority.
TEST_F(MainTest, AnUnusableFileIsExplainedInTheJournal) {
  std::string noToken = dir_.Write("notoken.ini",
                                   "[common]\nid = 12\n[domain<a>]\ndomain = "
                                   "example.org\nprefix = home\n");
  std::string noDomain = dir_.Write("nodomain.ini", "[common]\nid = 12\ntoken = abc\n");
  std::string missing = dir_.path() + "/missing.ini";
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {missing, "<3>vorla: cannot read " + missing + ": No such file or directory\n"},
      {dir_.path(), "<3>vorla: cannot read " + dir_.path() + ": is a directory\n"},
      {noToken, "<3>vorla: " + noToken + ": no id and token\n"},
      {noDomain, "<3>vorla: " + noDomain + ": no complete domain section\n"},
  };
  for (const Case& c : cases) {
    // The shell learns its standard error's device and inode, as systemd
    // would have set them.
    RunResult r = RunProgram({"/bin/sh", "-c",
                              "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" -c "
                              "\"$1\"",
                              VORLA_BINARY, c.path});
    EXPECT_EQ(0, r.exitStatus) << c.path;
    EXPECT_EQ(kBanner, r.out);
    EXPECT_EQ(c.line, r.err);
    // In a terminal: the same line without the priority when a file is
    // there, silence when there is none.
    EXPECT_EQ(c.path == missing ? "" : c.line.substr(3),
              RunProgram({VORLA_BINARY, "-c", c.path}).err);
  }
}

// A file vorla may not read (mode 0600, another user's: a container's
// mounted file) says why on standard error, and still ends with status 0.
TEST_F(MainTest, AFileThatCannotBeReadSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run vorla as another user";
  std::string path = dir_.Write("vorla.ini", "[common]\nid = 12\ntoken = abc\n");
  ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  // (Another user may not read a sanitizer's suppressions file in the
  // build tree: the program runs without it.)
  RunResult r = RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            VORLA_BINARY, "-c", path},
                           {"TSAN_OPTIONS="});
  EXPECT_EQ(0, r.exitStatus);
  EXPECT_EQ(kBanner, r.out);
  EXPECT_EQ("vorla: cannot read " + path + ": Permission denied\n", r.err);
}

TEST_F(MainTest, DefaultPathIsQuotedInTheUsage) {
  std::string odd = dir_.path() + "/a \"b\"\\c\t\xC3\xA9";
  std::string exe = Install(odd);
  RunResult r = RunProgram({exe, "-h"});
  std::string quoted = "\"" + dir_.path() + "/a \\\"b\\\"\\\\c\\t\xC3\xA9/vorla.ini\"";
  EXPECT_EQ("Usage of " + exe + ":\n  -c string\n    \t (default " + quoted + ")\n", r.err);
  EXPECT_EQ(2, r.exitStatus);
}

TEST_F(MainTest, HostileConfigurationFiles) {
  std::string exe = Install(dir_.path() + "/bin");
  std::string garbage;
  uint32_t x = 12345;
  for (int i = 0; i < (1 << 20); ++i) {
    x = x * 1103515245 + 12345;
    garbage += static_cast<char>(x >> 24);
  }
  std::string large = "[common]\nid = 1\n";
  std::string filler = "# " + std::string(1000, 'x') + "\nk = " + std::string(1000, 'y') + "\n";
  while (large.size() < (100u << 20)) large += filler;
  std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string cases[] = {
      dir_.Write("garbage.ini", garbage),
      dir_.Write("utf8.ini", "[common]\nid = \xff\xfe\nto\xc3ken = \xed\xa0\x80\n[domain<\x80>]\n"),
      dir_.Write("line.ini", "[common]\nid = " + std::string(50u << 20, 'z') + "\ntoken = t\n"),
      dir_.Write("large.ini", large),
      dir_.path(),  // a directory
      fifo,         // no writer: must not block
  };
  for (const std::string& path : cases) {
    RunResult r = RunProgram({exe, "-c", path}, {}, std::chrono::seconds(60));
    ASSERT_TRUE(r.ended) << path;
    EXPECT_EQ(0, r.exitStatus) << path;
    // One line that says why, naming the file.
    EXPECT_TRUE(r.err.starts_with("vorla: ")) << path << ": " << r.err;
    EXPECT_NE(std::string::npos, r.err.find(path)) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_EQ(kBanner, r.out) << path;
  }
}

}  // namespace
