// The interface source against the kernel. Each test runs in a network
// namespace of its own (made in main(); ctest runs every test in its own
// process), with a link the test sets up with iproute2; the host's
// interfaces are never touched.
#include "vorla/netlink.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/mock_dnspod.h"
#include "tests/support/network_namespace.h"
#include "tests/support/temp_dir.h"
#include "vorla/sources.h"

namespace {

std::string namespaceProblem;  // empty when the test runs in its own namespace

using testing_support::Ip;

// A link named wan0, up: a dummy link where the kernel has the driver, else
// one end of a veth pair whose other end is up too.
bool AddWan() {
  if (!Ip("link add wan0 type dummy") &&
      !(Ip("link add wan0 type veth peer name wan0peer") && Ip("link set wan0peer up"))) {
    return false;
  }
  return Ip("link set wan0 up");
}

#define REQUIRE_NAMESPACE()                                        \
  if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem; \
  ASSERT_TRUE(AddWan())

using vorla::IpBytes;
using vorla::ParseIp;

TEST(IsPublicIpv4, TheExcludedRanges) {
  struct Case {
    const char* ip;
    bool isPublic;
  } cases[] = {
      {"0.1.2.3", false},         {"10.0.0.1", false},        {"100.64.0.1", false},
      {"100.127.255.255", false}, {"100.128.0.1", true},      {"100.63.255.255", true},
      {"127.0.0.1", false},       {"169.254.1.1", false},     {"172.16.0.1", false},
      {"172.31.255.255", false},  {"172.32.0.1", true},       {"192.168.1.1", false},
      {"224.0.0.1", false},       {"255.255.255.255", false}, {"203.0.113.5", true},
      {"8.8.8.8", true},          {"192.0.0.2", false},       {"192.0.0.9", true},
      {"198.18.0.1", false},      {"198.19.255.255", false},  {"198.20.0.1", true},
      {"240.0.0.1", false},       {"192.0.2.1", true},        {"192.88.99.1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.isPublic, vorla::IsPublicIpv4(*ParseIp(c.ip))) << c.ip;
}

// The IPv6 choice as a pure function of parsed rtnetlink data.
TEST(ChooseIpv6, TheRule) {
  using vorla::InterfaceAddress;
  auto a = [](const char* ip, uint32_t flags = IFA_F_PERMANENT,
              uint32_t preferred = InterfaceAddress::kForever, uint8_t scope = RT_SCOPE_UNIVERSE) {
    InterfaceAddress out;
    out.address = *ParseIp(ip);
    out.flags = flags;
    out.preferredLifetime = preferred;
    out.scope = scope;
    return out;
  };
  InterfaceAddress v4 = a("203.0.113.5");
  v4.ipv4 = true;
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    const char* chosen;  // empty: none
  } cases[] = {
      {"one global", {a("2409:8a00::1")}, "2409:8a00::1"},
      {"excluded ranges",
       {a("fe80::1"), a("fd00::1"), a("fc00::1"), a("::1"), a("::"), a("::ffff:203.0.113.5"),
        a("2001:db8::1"), a("3fff::1"), a("ff02::1"), a("100::1"), a("2001:2::1"), a("2001:10::1"),
        a("5f00::1"), a("64:ff9b:1::1"), v4},
       ""},
      {"globally reachable within 2001::/23", {a("2001:2::1"), a("2001:20::1")}, "2001:20::1"},
      {"not global scope", {a("2409:8a00::1", 0, 3600, RT_SCOPE_LINK)}, ""},
      {"tentative, DAD failed, deprecated, preferred 0",
       {a("2409:8a00::1", IFA_F_TENTATIVE, 3600), a("2409:8a00::2", IFA_F_DADFAILED, 3600),
        a("2409:8a00::3", IFA_F_DEPRECATED, 3600), a("2409:8a00::4", 0, 0)},
       ""},
      {"stable beats temporary",
       {a("2409:8a00::aaaa", IFA_F_TEMPORARY, 86400), a("2409:8a00::1", 0, 600)},
       "2409:8a00::1"},
      {"longest preferred lifetime",
       {a("2409:8a00::1", 0, 600), a("2409:8a00::2", 0, 7200)},
       "2409:8a00::2"},
      {"permanent counts as infinite",
       {a("2409:8a00::1", 0, 4000000000u), a("2409:8a00::2", IFA_F_PERMANENT, 0)},
       "2409:8a00::1"},
      {"only temporary: the longest",
       {a("2409:8a00::a", IFA_F_TEMPORARY, 600), a("2409:8a00::b", IFA_F_TEMPORARY, 3000)},
       "2409:8a00::b"},
      {"ties keep the kernel's order", {a("2409:8a00::1"), a("2409:8a00::2")}, "2409:8a00::1"},
  };
  for (const Case& c : cases) {
    std::optional<IpBytes> chosen = vorla::ChooseIpv6(c.addresses);
    EXPECT_EQ(c.chosen, chosen ? vorla::FormatIp(*chosen) : std::string()) << c.name;
  }

  // The address chosen last time is kept while it is a candidate.
  struct Sticky {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    const char* previous;
    const char* chosen;
  } sticky[] = {
      {"kept though another lives longer",
       {a("2409:8a00::1", 0, 7200), a("2409:8a00::2", 0, 600)},
       "2409:8a00::2",
       "2409:8a00::2"},
      {"deprecated: chosen again",
       {a("2409:8a00::1", 0, 7200), a("2409:8a00::2", IFA_F_DEPRECATED, 600)},
       "2409:8a00::2",
       "2409:8a00::1"},
      {"gone: chosen again", {a("2409:8a00::1", 0, 7200)}, "2409:8a00::2", "2409:8a00::1"},
      {"temporary while a stable one exists: chosen again",
       {a("2409:8a00::aa", IFA_F_TEMPORARY, 7200), a("2409:8a00::1", 0, 600)},
       "2409:8a00::aa",
       "2409:8a00::1"},
      {"temporary among temporaries: kept",
       {a("2409:8a00::a", IFA_F_TEMPORARY, 7200), a("2409:8a00::b", IFA_F_TEMPORARY, 600)},
       "2409:8a00::b",
       "2409:8a00::b"},
  };
  for (const Sticky& c : sticky) {
    std::optional<IpBytes> chosen = vorla::ChooseIpv6(c.addresses, ParseIp(c.previous));
    EXPECT_EQ(c.chosen, chosen ? vorla::FormatIp(*chosen) : std::string()) << c.name;
  }
}

// A SLAAC and a DHCPv6 address whose lifetimes are refreshed in turn (every
// router advertisement, every renewal): the choice stays where it was until
// that address stops being a candidate.
TEST(InterfaceChoice, ALifetimeRefreshNeverMovesTheChoice) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(
      Ip("-6 addr add 2409:8a00:1::5/64 dev wan0 nodad preferred_lft 3600 valid_lft 7200") &&
      Ip("-6 addr add 2409:8a00:1::a/64 dev wan0 nodad preferred_lft 3500 valid_lft 7200"));
  vorla::InterfaceChoice choice;
  EXPECT_EQ("2409:8a00:1::5", choice.Read("wan0", false));
  for (int refresh = 0; refresh < 4; ++refresh) {
    const char* refreshed = refresh % 2 == 0 ? "2409:8a00:1::a" : "2409:8a00:1::5";
    ASSERT_TRUE(Ip(std::string("-6 addr change ") + refreshed + "/64 dev wan0 preferred_lft " +
                   std::to_string(3700 + refresh) + " valid_lft 7200"));
    EXPECT_EQ("2409:8a00:1::5", choice.Read("wan0", false)) << refresh;
  }
  // A fresh choice would have moved: the refreshed address lives longer now.
  ASSERT_TRUE(Ip("-6 addr change 2409:8a00:1::a/64 dev wan0 preferred_lft 7000 valid_lft 7200"));
  EXPECT_EQ("2409:8a00:1::a", vorla::ChosenAddress(vorla::ReadInterface("wan0").first, false));
  EXPECT_EQ("2409:8a00:1::5", choice.Read("wan0", false));
  ASSERT_TRUE(Ip("-6 addr change 2409:8a00:1::5/64 dev wan0 preferred_lft 0 valid_lft 7200"));
  EXPECT_EQ("2409:8a00:1::a", choice.Read("wan0", false));  // deprecated: chosen again
}

TEST(ReadInterface, ChoosesTheIpv6AddressByTheRule) {
  REQUIRE_NAMESPACE();
  // A lingering deprecated prefix, two addresses with lifetimes, a unique-local one.
  ASSERT_TRUE(Ip("-6 addr add 2409:8a00:1::5/64 dev wan0 nodad preferred_lft 0") &&
              Ip("-6 addr add 2409:8a00:2::aa/64 dev wan0 nodad preferred_lft 86400 "
                 "valid_lft 86400") &&
              Ip("-6 addr add 2409:8a00:2::1/64 dev wan0 nodad preferred_lft 3600 "
                 "valid_lft 7200") &&
              Ip("-6 addr add fd00::1/64 dev wan0 nodad"));
  auto [state, err] = vorla::ReadInterface("wan0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ("2409:8a00:2::aa", vorla::ChosenAddress(state, false));  // longest preferred
  ASSERT_TRUE(Ip("-6 addr add 2409:8a00:3::1/64 dev wan0 nodad"));   // permanent
  EXPECT_EQ("2409:8a00:3::1", vorla::ChosenAddress(vorla::ReadInterface("wan0").first, false));
  ASSERT_TRUE(Ip("-6 addr del 2409:8a00:3::1/64 dev wan0") &&
              Ip("-6 addr del 2409:8a00:2::aa/64 dev wan0") &&
              Ip("-6 addr del 2409:8a00:2::1/64 dev wan0"));
  EXPECT_EQ("", vorla::ChosenAddress(vorla::ReadInterface("wan0").first, false));
}

TEST(ReadInterface, ChoosesTheFirstPublicIpv4Address) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(Ip("addr add 10.0.0.1/24 dev wan0") && Ip("addr add 198.51.100.9/24 dev wan0") &&
              Ip("addr add 203.0.113.5/24 dev wan0"));
  auto [state, err] = vorla::ReadInterface("wan0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(state.exists);
  EXPECT_TRUE(state.up);
  EXPECT_EQ("198.51.100.9", vorla::ChosenAddress(state, true));

  // Private only, down, or missing: no address.
  ASSERT_TRUE(Ip("addr del 198.51.100.9/24 dev wan0") && Ip("addr del 203.0.113.5/24 dev wan0"));
  EXPECT_EQ("", vorla::ChosenAddress(vorla::ReadInterface("wan0").first, true));
  ASSERT_TRUE(Ip("addr add 203.0.113.5/24 dev wan0") && Ip("link set wan0 down"));
  EXPECT_EQ("", vorla::ChosenAddress(vorla::ReadInterface("wan0").first, true));
  auto [missing, missingErr] = vorla::ReadInterface("nosuch0");
  EXPECT_FALSE(missingErr);
  EXPECT_FALSE(missing.exists);
}

TEST(AddressSource, NoPublicAddressIsLoggedOnceWhenItBegins) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(Ip("addr add 192.168.7.2/24 dev wan0"));
  vorla::HttpClient http;
  vorla::AddressSource source;
  vorla::SourceSettings settings{{}, 1, "wan0", vorla::IpFamily::kAny};
  vorla::LookupOutcome out = source.Lookup(http, settings);
  EXPECT_EQ("", out.ip);
  EXPECT_EQ("网卡wan0没有公网IP\n", out.line);
  EXPECT_EQ("no public address on wan0", out.problem);
  EXPECT_EQ("192.168.7.2 is not globally reachable (192.168.0.0/16, private use)", out.reason);
  EXPECT_EQ("", source.Lookup(http, settings).line);
  // DS-Lite's B4 address and a benchmarking one are no public address
  // either, and the reason names the block.
  ASSERT_TRUE(Ip("addr del 192.168.7.2/24 dev wan0") && Ip("addr add 192.0.0.2/29 dev wan0"));
  EXPECT_EQ(
      "192.0.0.2 is not globally reachable (192.0.0.0/29, IPv4 service continuity prefix, "
      "DS-Lite)",
      source.Lookup(http, settings).reason);
  ASSERT_TRUE(Ip("addr del 192.0.0.2/29 dev wan0") && Ip("addr add 198.18.0.1/15 dev wan0"));
  EXPECT_EQ("", source.Lookup(http, settings).ip);
  ASSERT_TRUE(Ip("addr del 198.18.0.1/15 dev wan0"));
  ASSERT_TRUE(Ip("addr add 203.0.113.5/24 dev wan0"));
  EXPECT_EQ("203.0.113.5", source.Lookup(http, settings).ip);
  settings.interfaceName = "nosuch0";
  EXPECT_EQ("网卡nosuch0没有公网IP\n", source.Lookup(http, settings).line);
}

// The real program: a change on the interface is published at once, not
// at the next tick 30 seconds later.
TEST(AddressWatcher, AChangeOnTheInterfaceStartsAPass) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(Ip("addr add 203.0.113.5/24 dev wan0"));
  testing_support::MockDnspod mock("12,abc", /*tls=*/false);
  mock.AddRecord("example.org", {"11", "home", "A", "192.0.2.1"});
  testing_support::TempDir dir;
  std::string path = dir.Write("vorla.ini",
                               "[common]\nid = 12\ntoken = abc\nip_interface = wan0\n"
                               "api_url = " +
                                   mock.BaseUrl() +
                                   "\n[domain<home>]\ndomain = example.org\n"
                                   "prefix = home\n");
  testing_support::ChildProcess child({VORLA_BINARY, "-c", path});
  auto published = [&](const std::string& ip) {
    return child.WaitForErr([&](const std::string& err) {
      return err.find("公网IP：" + ip + "，域名记录：home.example.org，刷新成功") !=
             std::string::npos;
    });
  };
  ASSERT_TRUE(published("203.0.113.5")) << child.err();
  // The next tick is 30 s after the first pass; WaitForErr gives up after 20.
  ASSERT_TRUE(Ip("addr add 198.51.100.20/24 dev wan0") && Ip("addr del 203.0.113.5/24 dev wan0"));
  ASSERT_TRUE(published("198.51.100.20")) << child.err();
  EXPECT_EQ("198.51.100.20", mock.Zone("example.org")[0].value);

  // All public addresses gone: one line, nothing sent.
  size_t requests = mock.server().Requests().size();
  ASSERT_TRUE(Ip("addr del 198.51.100.20/24 dev wan0"));
  ASSERT_TRUE(child.WaitForErr([](const std::string& err) {
    return err.find("网卡wan0没有公网IP") != std::string::npos;
  })) << child.err();
  EXPECT_EQ(requests, mock.server().Requests().size());
}

// The same for an "AAAA" record and ip6_interface.
TEST(AddressWatcher, AnIpv6ChangeStartsAPass) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(Ip("-6 addr add 2409:8a00:1::5/64 dev wan0 nodad"));
  testing_support::MockDnspod mock("12,abc", /*tls=*/false);
  mock.AddRecord("example.org", {"12", "home", "AAAA", "2409:8a00::1"});
  testing_support::TempDir dir;
  std::string path = dir.Write("vorla.ini",
                               "[common]\nid = 12\ntoken = abc\nip6_interface = wan0\n"
                               "api_url = " +
                                   mock.BaseUrl() +
                                   "\n[domain<home>]\ndomain = example.org\n"
                                   "prefix = home\ntype = AAAA\n");
  testing_support::ChildProcess child({VORLA_BINARY, "-c", path});
  auto published = [&](const std::string& ip) {
    return child.WaitForErr([&](const std::string& err) {
      return err.find("公网IP：" + ip + "，域名记录：home.example.org，刷新成功") !=
             std::string::npos;
    });
  };
  ASSERT_TRUE(published("2409:8a00:1::5")) << child.err();
  // The next tick is 30 s after the first pass; WaitForErr gives up after 20.
  ASSERT_TRUE(Ip("-6 addr add 2409:8a00:2::7/64 dev wan0 nodad") &&
              Ip("-6 addr del 2409:8a00:1::5/64 dev wan0"));
  ASSERT_TRUE(published("2409:8a00:2::7")) << child.err();
  EXPECT_EQ("2409:8a00:2::7", mock.Zone("example.org")[0].value);
}

// ip6_interface with records of other hosts (ip6_suffix): the ISP replaces
// the delegated /64, and every suffix record follows as soon as the
// interface says so. Prints the time from the new prefix to the last suffix
// record's Record.Modify.
TEST(AddressWatcher, SuffixRecordsFollowANewPrefix) {
  REQUIRE_NAMESPACE();
  ASSERT_TRUE(Ip("-6 addr add 2409:8a00:1:2::5/64 dev wan0 nodad"));
  testing_support::MockDnspod mock("12,abc", /*tls=*/false);
  mock.AddRecord("example.org", {"12", "home", "AAAA", "2409:8a00::1"});
  mock.AddRecord("example.org", {"13", "cam", "AAAA", "2409:8a00::2"});
  mock.AddRecord("example.org", {"14", "printer", "AAAA", "2409:8a00::3"});
  testing_support::TempDir dir;
  std::string path = dir.Write(
      "vorla.ini",
      "[common]\nid = 12\ntoken = abc\nip6_interface = wan0\napi_url = " + mock.BaseUrl() +
          "\n[domain<home>]\ndomain = example.org\nprefix = home\ntype = AAAA\n"
          "[domain<cam>]\ndomain = example.org\nprefix = cam\ntype = AAAA\n"
          "ip6_suffix = ::211:32ff:fe12:3456\n"
          "[domain<printer>]\ndomain = example.org\nprefix = printer\n"
          "type = AAAA\nip6_suffix = ::10\n");
  testing_support::ChildProcess child({VORLA_BINARY, "-c", path});
  auto published = [&](const std::string& line) {
    return child.WaitForErr(
        [&](const std::string& err) { return err.find(line) != std::string::npos; });
  };
  ASSERT_TRUE(published("公网IP：2409:8a00:1:2::10，域名记录：printer.example.org，刷新成功"))
      << child.err();
  auto replaced = std::chrono::steady_clock::now();
  ASSERT_TRUE(Ip("-6 addr add 2409:8a00:9:2::5/64 dev wan0 nodad") &&
              Ip("-6 addr del 2409:8a00:1:2::5/64 dev wan0"));
  ASSERT_TRUE(published("公网IP：2409:8a00:9:2::10，域名记录：printer.example.org，刷新成功"))
      << child.err();
  std::map<std::string, std::string> values;
  for (const auto& r : mock.Zone("example.org")) values[r.name] = r.value;
  EXPECT_EQ("2409:8a00:9:2::5", values["home"]);
  EXPECT_EQ("2409:8a00:9:2:211:32ff:fe12:3456", values["cam"]);
  EXPECT_EQ("2409:8a00:9:2::10", values["printer"]);
  std::chrono::steady_clock::time_point last{};
  for (const auto& r : mock.server().Requests()) {
    if (r.Path() == "/Record.Modify" && r.Form()["value"] == "2409:8a00:9:2::10") last = r.received;
  }
  std::printf("new prefix to the last suffix record's Record.Modify: %.1f ms\n",
              std::chrono::duration<double, std::milli>(last - replaced).count());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists, so that the whole process moves.
  namespaceProblem = testing_support::EnterNetworkNamespace();
  return RUN_ALL_TESTS();
}
