/*
 * Feeds small ini texts and bare strings to the settings reader and holds the outcome against
 * tables of expected values and messages. Most tests write a row's text into a temporary
 * directory, load it with GetIniConfig and hand the Config to CheckSettings; the URL test fills in
 * a Config by hand, and the listen address test calls ParseListenAddress alone. Loading and
 * checking are separate steps: GetIniConfig returns a Config for bad input too, and the refusal
 * comes out as the Error of CheckSettings. Tests share no state, since each makes its own TempDir
 * and builds its own table.
 */
#include "vorla/config.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "vorla/sources.h"

namespace vorla {
namespace {

std::string Describe(const Config& config) {
  std::string out = "token=" + config.LoginToken;
  for (const DomainConfig& d : config.DomainList) out += " " + d.Prefix + "." + d.Domain;
  return out;
}

// Pins the ini dialect. Section and key names are case-sensitive: [Common] and ID are not read. A
// section name must be domain<...> with something inside and nothing after the last bracket, so
// domain<<>> counts while domain<> and domain<a>b do not. A section without a domain or a prefix
// is dropped, and a quoted empty value counts as missing.
TEST(GetIniConfig, Cases) {
  // The rows wrap this in std::string before adding to it, because two char pointers cannot be
  // joined with +. The id and token come out as one value with a comma between: 12 and abc give
  // "12,abc". If either is missing or empty the whole token is empty, as the `token=""` row shows.
  const char* kToken = "[common]\nid = 12\ntoken = abc\n";
  // Repeated sections merge by name. With domain<1>, domain<2>, domain<1> in the file, the second
  // domain<1> adds its prefix to the first, the result keeps the first one's place, and of
  // prefix=x and prefix=z the earlier wins: "x.a.org y.b.org". Two differently named sections for
  // one record both stay.
  struct Case {
    std::string file;
    std::string config;
  } cases[] = {
      {std::string(kToken) + "[domain<home>]\ndomain = example.org\nprefix = home\n",
       "token=12,abc home.example.org"},
      {std::string(kToken) + "[domain<>]\ndomain=a.org\nprefix=x\n"
                             "[domain<a>b]\ndomain=b.org\nprefix=x\n"
                             "[Domain<c>]\ndomain=c.org\nprefix=x\n"
                             "[domain<<>>]\ndomain=d.org\nprefix=x\n",
       "token=12,abc x.d.org"},
      {std::string(kToken) + "[domain<1>]\ndomain=a.org\nprefix=x\n"
                             "[domain<2>]\ndomain=a.org\nprefix=x\n",
       "token=12,abc x.a.org x.a.org"},
      {std::string(kToken) + "[domain<1>]\ndomain=a.org\n[domain<2>]\ndomain=b.org\nprefix=y\n"
                             "[domain<1>]\nprefix=x\nprefix=z\n",
       "token=12,abc x.a.org y.b.org"},
      {std::string(kToken) + "[domain<1>]\ndomain=a.org\n[domain<2>]\nprefix=y\n"
                             "[domain<3>]\ndomain = \"\"\nprefix=z\n",
       "token=12,abc"},
      {"[Common]\nid=1\ntoken=t\n[domain<1>]\ndomain=a.org\nprefix=x\n", "token= x.a.org"},
      {"[common]\nID=1\nToken=t\n", "token="},
      {"[common]\nid=1\ntoken=\"\"\n", "token="},
      {"[common]\nid='1'\ntoken=\"a b\"\n", "token=1,a b"},
      {"id=1\ntoken=t\n", "token="},  // the default section is never read
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    Config config = GetIniConfig(dir.Write("vorla.ini", c.file));
    EXPECT_EQ(c.config, Describe(config)) << c.file;
  }
}

// A Config is of use only with both a login and at least one complete section; Empty() is true
// when either is lacking. The c.ini text also ends without a newline, so its last key must be read
// up to the end of the file.
TEST(GetIniConfig, EmptyWhenEitherPartIsMissing) {
  testing_support::TempDir dir;
  // A file that does not exist, like the empty path below, gives an empty Config instead of an
  // exception, so a caller learns of it through Empty().
  EXPECT_TRUE(GetIniConfig(dir.path() + "/absent.ini").Empty());
  EXPECT_TRUE(GetIniConfig("").Empty());
  EXPECT_TRUE(GetIniConfig(dir.Write("a.ini", "[common]\nid=1\ntoken=t\n")).Empty());
  EXPECT_TRUE(GetIniConfig(dir.Write("b.ini", "[domain<x>]\ndomain=a.org\nprefix=p\n")).Empty());
  EXPECT_FALSE(
      GetIniConfig(dir.Write("c.ini", "[common]\nid=1\ntoken=t\n[domain<x>]\ndomain=a\nprefix=p"))
          .Empty());
}

TEST(GetIniConfig, DeploymentSettings) {
  testing_support::TempDir dir;
  // Has an id but no token and no section, and CheckSettings still accepts it below: completeness
  // is the business of Empty(), and CheckSettings judges the values of the settings.
  Config defaults = GetIniConfig(dir.Write("a.ini", "[common]\nid=1\n"));
  EXPECT_EQ("https://api.ipify.org/", defaults.IpUrl);
  EXPECT_EQ("https://dnsapi.cn", defaults.ApiUrl);
  EXPECT_FALSE(CheckSettings(defaults));

  Config set = GetIniConfig(dir.Write(
      "b.ini", "[common]\nip_url = http://127.0.0.1:8080/\napi_url = https://api.example.org//\n"));
  EXPECT_EQ("http://127.0.0.1:8080/", set.IpUrl);
  EXPECT_EQ("https://api.example.org", set.ApiUrl);
}

// The range is enforced in two places. Loading turns anything that is not a plain number up to
// 525600 into -1 ("525601", "-5", "5m", "1e3"), and a value too large for an int ends there as
// well instead of wrapping round. 4 loads as 4 and is refused only by CheckSettings. An empty
// value means 0, which is off.
TEST(CheckSettings, VerifyMinutes) {
  testing_support::TempDir dir;
  const std::string error =
      "verify_minutes: must be 0 (off) or a whole number of minutes from 5 to 525600";
  struct Case {
    const char* value;
    int minutes;
    bool ok;
  } cases[] = {
      {"", 0, true},      {"0", 0, true},
      {"5", 5, true},     {"525600", 525600, true},
      {"4", 4, false},    {"525601", -1, false},
      {"-5", -1, false},  {"5m", -1, false},
      {"1e3", -1, false}, {"9999999999", -1, false},
  };
  for (const Case& c : cases) {
    Config config = GetIniConfig(
        dir.Write("v.ini", std::string("[common]\nverify_minutes = ") + c.value + "\n"));
    // Compared apart from the message, since 4 and an unreadable value are refused in the same
    // words and only the number tells them apart.
    EXPECT_EQ(c.minutes, config.VerifyMinutes) << c.value;
    EXPECT_EQ(c.ok ? "" : error, CheckSettings(config).message()) << c.value;
  }
}

TEST(GetIniConfig, AddressSources) {
  testing_support::TempDir dir;
  // The two spaces between the URLs matter: SplitUrls must treat a run of spaces as one separator
  // and give no empty entry. A quorum of 2 is the highest that two services allow.
  Config config = GetIniConfig(dir.Write(
      "s.ini", "[common]\nip_url = https://a.example/  http://b.example/x\nip_quorum = 2\n"));
  EXPECT_EQ((std::vector<std::string>{"https://a.example/", "http://b.example/x"}),
            SplitUrls(config.IpUrl));
  EXPECT_EQ(2, config.IpQuorum);
  EXPECT_FALSE(CheckSettings(config));
  Config iface = GetIniConfig(dir.Write("i.ini", "[common]\nip_interface = ppp0\n"));
  EXPECT_EQ("ppp0", iface.IpInterface);
  // IpUrl has a default even when the file names none (see DeploymentSettings), so whether the
  // user gave one is kept in a flag of its own. Without it, ip_interface alone could not be told
  // from ip_interface together with ip_url.
  EXPECT_FALSE(iface.IpUrlGiven);
  EXPECT_FALSE(CheckSettings(iface));
}

TEST(CheckSettings, RejectsUnsafeOrMalformedUrls) {
  struct Case {
    const char* ipUrl;
    const char* apiUrl;
    const char* error;  // empty: accepted
  } cases[] = {
      {"http://ip.example.org/", "https://dnsapi.cn", ""},
      {"https://ip.example.org/", "http://127.0.0.1:9000", ""},
      {"https://ip.example.org/", "http://127.9.9.9", ""},
      {"https://ip.example.org/", "http://localhost:9000/api", ""},
      {"https://ip.example.org/", "http://[::1]:9000", ""},
      {"ftp://ip.example.org/", "https://dnsapi.cn",
       "ip_url: not an absolute http:// or https:// URL"},
      {"ip.example.org", "https://dnsapi.cn", "ip_url: not an absolute http:// or https:// URL"},
      {"http://", "https://dnsapi.cn", "ip_url: not an absolute http:// or https:// URL"},
      {"https://ip.example.org/", "file:///etc/passwd", "api_url: not an absolute https:// URL"},
      {"https://ip.example.org/", "http://dnsapi.cn",
       "api_url: must use https:// (the login token is sent with every request; plain http:// is "
       "accepted for a loopback host only)"},
      {"https://ip.example.org/", "https://dnsapi.cn?x=1",
       "api_url: must not hold user information, a query or a fragment"},
      {"https://ip.example.org/", "https://dnsapi.cn/?",
       "api_url: must not hold user information, a query or a fragment"},
      {"https://ip.example.org/", "https://dnsapi.cn#top",
       "api_url: must not hold user information, a query or a fragment"},
      {"https://ip.example.org/", "https://user:pw@dnsapi.cn",
       "api_url: must not hold user information, a query or a fragment"},
      {"https://ip.example.org/", "https://user@dnsapi.cn/api",
       "api_url: must not hold user information, a query or a fragment"},
      {"https://ip.example.org/", "https://dnsapi.cn/api/", ""},
      {"https://ip.example.org/", "http://128.0.0.1",
       "api_url: must use https:// (the login token is sent with every request; plain http:// is "
       "accepted for a loopback host only)"},
  };
  for (const Case& c : cases) {
    Config config;
    config.IpUrl = c.ipUrl;
    config.ApiUrl = c.apiUrl;
    Error err = CheckSettings(config);
    EXPECT_EQ(c.error, err.message()) << c.ipUrl << " " << c.apiUrl;
    // Catches an Error that is set but has an empty message, which the comparison above would take
    // for success.
    EXPECT_EQ(*c.error != 0, static_cast<bool>(err));
  }
}

// A section's own source, `line` and `remark`: what is read, and every
// refusal naming the key (and the section), never the value.
TEST(CheckSettings, SectionSourcesLinesAndRemarks) {
  testing_support::TempDir dir;
  // Two services with a quorum of 2, which the section rows lean on: a section's ip_quorum = 1
  // fits these two inherited services, while 3 exceeds their number.
  const std::string common =
      "[common]\nid = 1\ntoken = t\nip_url = http://e.example/ https://f.example/\nip_quorum = 2\n";
  // Every section made here is for the same record, home.example.org, so two of them in one row
  // always meet unless a line or a remark sets them apart. The name only serves to show up in the
  // message.
  auto section = [](const std::string& name, const std::string& keys) {
    return "[domain<" + name + ">]\ndomain = example.org\nprefix = home\n" + keys;
  };
  // Two sections clash when they can land on one record and differ in source or suffix. Equal
  // sources are fine, as are two different lines. An interface name that is too long is refused as
  // well: "much-too-long-name" has 18 characters and Linux allows 15. The line of 65 bytes is one
  // over its limit, and "\xE7\x94" is a UTF-8 sequence cut short.
  struct Case {
    std::string file;
    const char* error;  // empty: accepted
  } cases[] = {
      {section("a", "line = 电信\nremark = wan2\n"), ""},
      {section("a", "ip_interface = wan1\n"), ""},
      {section("a", "ip_url = http://g.example/\nip_url_interface = wan2\n"), ""},
      {section("a", "ip_url_interface = wan2\n"), ""},  // [common]'s echo services through wan2
      {section("a", "ip_quorum = 1\n"), ""},
      {section("a", "line = 电信\nip_interface = wan1\n") +
           section("b", "line = 联通\nip_url_interface = wan2\n"),
       ""},
      {section("a", "") + section("b", ""), ""},  // the same record, one source
      {section("a", "line = " + std::string(65, 'x') + "\n"),
       "domain<a> line: must be UTF-8 text without control characters, at most 64 bytes"},
      {section("a", "line = \xE7\x94\n"),
       "domain<a> line: must be UTF-8 text without control characters, at most 64 bytes"},
      {section("a", "remark = a\x01b\n"),
       "domain<a> remark: must be UTF-8 text without control characters, at most 64 bytes"},
      {section("a", "ip_quorum = 3\n"),
       "domain<a> ip_quorum: must be a whole number from 1 to the number of ip_url services"},
      {section("a", "ip_url = ftp://g.example/\n"),
       "domain<a> ip_url: not an absolute http:// or https:// URL"},
      {section("a", "ip_interface = a/b\n"),
       "domain<a> ip_interface: not a network interface name"},
      {section("a", "ip_url = http://g.example/\nip_interface = wan1\n"),
       "domain<a> ip_interface, ip_url: set one or the other, not both"},
      {section("a", "ip_url_interface = much-too-long-name\n"),
       "domain<a> ip_url_interface: not a network interface name"},
      {section("a", "ip_interface = wan1\nip_url_interface = wan2\n"),
       "domain<a> ip_url_interface, ip_interface: the echo services' interface is for an ip_url "
       "source, not an interface source"},
      {section("a", "ip6_url = http://g.example/\n"), "domain<a> ip6_url: only with type = AAAA"},
      {section("a", "type = AAAA\nip_interface = wan1\n"),
       "domain<a> ip_interface: only with type = A"},
      {section("a", "line = 电信\nip_interface = wan1\n") +
           section("b", "line = 电信\nip_url_interface = wan2\n"),
       "domain<a>, domain<b>: the same record with different address sources; give each its own "
       "line or remark, or one source"},
      {section("a", "ip_interface = wan1\n") + section("b", ""),
       "domain<a>, domain<b>: the same record with different address sources; give each its own "
       "line or remark, or one source"},
      // Without a line a section takes the record on 默认 among several:
      // always the one a section on 默认 takes.
      {section("a", "line = 默认\nip_interface = wan1\n") + section("b", ""),
       "domain<a>, domain<b>: the same record with different address sources; give each its own "
       "line or remark, or one source"},
      {section("a", "line = 电信\nremark = x\nip_interface = wan1\n") +
           section("b", "line = 电信\n"),
       "domain<a>, domain<b>: the same record with different address sources; give each its own "
       "line or remark, or one source"},
      {section("a", "type = AAAA\nip6_suffix = ::1\n") +
           section("b", "type = AAAA\nip6_suffix = ::2\n"),
       "domain<a>, domain<b>: the same record with different ip6_suffix; give each its own line "
       "or remark, or one suffix"},
      // The usual multi-WAN file: they meet only where 电信's record is the
      // name's only one, which the pass refuses (see lines_test).
      {section("a", "line = 电信\nip_interface = wan1\n") + section("b", ""), ""},
      {section("a", "remark = x\nip_interface = wan1\n") + section("b", ""), ""},
      {section("a", "line = 电信\nip_interface = wan1\n") + section("b", "remark = x\n"), ""},
  };
  for (const Case& c : cases) {
    Config config = GetIniConfig(dir.Write("c.ini", common + c.file));
    Error err = CheckSettings(config);
    EXPECT_EQ(c.error, err ? err.message() : "") << c.file;
  }
  // Three sections for the three ways to get a source: a chooses its own, b changes one detail of
  // [common]'s, and c sets nothing.
  Config config = GetIniConfig(
      dir.Write("s.ini", common + "ip_url_interface = wan0\n" +
                             section("a", "line = 电信\nremark = wan2\nip_interface = wan1\n") +
                             section("b", "ip_url_interface = wan2\n") + section("c", "")));
  // Fatal, unlike the checks around it, because the lines below index the list up to 2.
  ASSERT_EQ(3u, config.DomainList.size());
  // The line and the remark become part of the name, so messages can tell apart several records of
  // one host. Without them the name stays plain, as for section c.
  EXPECT_EQ("home.example.org（电信/wan2）", RecordName(config.DomainList[0]));
  EXPECT_EQ("home.example.org", RecordName(config.DomainList[2]));
  SourceConfig a = config.SourceFor(config.DomainList[0]);
  EXPECT_EQ("wan1", a.Interface);
  EXPECT_EQ("", a.UrlInterface);  // a source chosen whole: [common]'s keys do not apply
  // Not [common]'s 2: an interface source does not take over the quorum meant for the echo
  // services.
  EXPECT_EQ(1, a.Quorum);
  SourceConfig b = config.SourceFor(config.DomainList[1]);
  // Section b names only the interface, so it keeps [common]'s services and quorum, and wan2
  // replaces wan0.
  EXPECT_EQ(config.IpUrl, b.Url);
  EXPECT_EQ(2, b.Quorum);
  EXPECT_EQ("wan2", b.UrlInterface);
  // No source key in the section leaves OwnSource false, and SourceFor then answers with
  // [common]'s source, wan0 included.
  EXPECT_FALSE(config.DomainList[2].OwnSource);
  EXPECT_EQ("wan0", config.SourceFor(config.DomainList[2]).UrlInterface);
}

// push, push_user, push_password, status_cert and status_key: each bad
// value or missing partner names its key, never the value; a push section
// takes its address from pushes only.
TEST(CheckSettings, PushKeys) {
  testing_support::TempDir dir;
  // Ends inside [common], so a row must add its other common keys before section() opens the
  // domain section; a key put after it would belong to domain<a>. Rows about a missing
  // status_listen write out their own [common] instead.
  const std::string common = "[common]\nid = 1\ntoken = t\nstatus_listen = 127.0.0.1:8053\n";
  // 24 characters, within the allowed 16 to 256. It is kept out of `common` so that a row can
  // leave it out or set a bad one.
  const std::string password = "push_password = push-password-0123456789\n";
  auto section = [](const std::string& keys) {
    return "[domain<a>]\ndomain = example.org\nprefix = home\n" + keys;
  };
  struct Case {
    std::string file;
    const char* error;  // empty: accepted
  } cases[] = {
      {common + password + section("push = yes\n"), ""},
      {common + password + "push_user = router-1\n" + section("push = no\n"), ""},
      {common + password + "status_cert = /c.pem\nstatus_key = /k.pem\n" + section("push = yes\n"),
       ""},
      {common + password + section("push = on\n"), "domain<a> push: must be yes or no"},
      {common + section("push = yes\n"), "domain<a> push: needs push_password"},
      {"[common]\nid = 1\ntoken = t\n" + password + section("push = yes\n"),
       "domain<a> push: needs status_listen"},
      {common + password + section("push = yes\nip_url = https://ip.example/\n"),
       "domain<a> push: takes no address source keys of its own"},
      {common + "push_password = short\n" + section("push = yes\n"),
       "push_password: must be 16 to 256 printable ASCII characters without spaces"},
      {common + "push_password = has a space in it 0123\n" + section(""),
       "push_password: must be 16 to 256 printable ASCII characters without spaces"},
      {common + password + "push_user = a:b\n" + section(""),
       "push_user: must be 1 to 64 printable ASCII characters without spaces or \":\""},
      {common + password + "status_cert = /c.pem\n" + section(""),
       "status_key: missing (status_cert is set)"},
      {common + password + "status_key = /k.pem\n" + section(""),
       "status_cert: missing (status_key is set)"},
      {"[common]\nid = 1\ntoken = t\nstatus_cert = /c.pem\nstatus_key = /k.pem\n" + section(""),
       "status_cert: set without status_listen"},
  };
  for (const Case& c : cases) {
    Config config = GetIniConfig(dir.Write("p.ini", c.file));
    EXPECT_EQ(c.error, CheckSettings(config).message()) << c.file;
  }
  // The first row sets no push_user, so the default name is what is seen here. Its section says
  // push = yes, which is enough for UsesPush(), and the source's Push holds the section's name in
  // the form the messages use.
  Config config = GetIniConfig(dir.Write("p.ini", cases[0].file));
  EXPECT_EQ("vorla", config.PushUser);
  EXPECT_TRUE(config.UsesPush());
  EXPECT_EQ("domain<a>", config.SourceFor(config.DomainList[0]).Push);
}

// service, zone_id and edgeone_url: each bad value names its key, never the
// value; a file that sets none keeps DNSPod.
TEST(CheckSettings, EdgeOneKeys) {
  testing_support::TempDir dir;
  // An API 3.0 key pair in place of id and token. EdgeOne sections need it, and the row that has
  // only id and token is refused for that reason.
  const std::string api3 = "[common]\nsecret_id = AKIDx\nsecret_key = k\n";
  // Takes the domain as well, because several rules here span sections: all sections of one domain
  // must agree on the service and on the zone.
  auto section = [](const std::string& name, const std::string& domain, const std::string& keys) {
    return "[domain<" + name + ">]\ndomain = " + domain + "\nprefix = home\n" + keys;
  };
  // In the second row one section gives the zone_id and another of the same domain leaves it out,
  // which is no conflict; two different ones are. Domains are compared without regard to case, so
  // Example.org and example.org are one. For edgeone_url a lone trailing slash passes, but "/v2"
  // is a path and is refused.
  struct Case {
    std::string file;
    const char* error;  // empty: accepted
  } cases[] = {
      {api3 + section("a", "example.org", "service = edgeone\n"), ""},
      {api3 + section("a", "example.org", "service = edgeone\nzone_id = zone-2o3abc9\n") +
           section("b", "example.org", "service = edgeone\nline = Default\n") +
           section("c", "example.net", ""),
       ""},
      {api3 + "edgeone_url = https://teo.intl.tencentcloudapi.com/\n" +
           section("a", "example.org", "service = edgeone\n"),
       ""},
      {api3 + "edgeone_url = http://127.0.0.1:8080\n" + section("a", "example.org", ""), ""},
      {api3 + section("a", "example.org", "service = teo\n"),
       "domain<a> service: must be dnspod or edgeone"},
      {"[common]\nid = 1\ntoken = t\n" + section("a", "example.org", "service = edgeone\n"),
       "domain<a> service: edgeone needs the API 3.0 key (secret_id and secret_key)"},
      {api3 + section("a", "example.org", "service = edgeone\nremark = wan2\n"),
       "domain<a> remark: EdgeOne's records have no remark (service = edgeone)"},
      {api3 + section("a", "example.org", "zone_id = zone-2o3abc9\n"),
       "domain<a> zone_id: only with service = edgeone"},
      // EdgeOne is asked for A-labels: a name IDNA maps to nothing is refused.
      {api3 + section("a", "\xC2\xAD.example.org", "service = edgeone\n"),
       "domain<a> domain: an empty label (IDNA maps it to nothing)"},
      {api3 + section("a", "example.org", "service = edgeone\nzone_id = 2o3abc9\n"),
       "domain<a> zone_id: must be zone- followed by letters and digits"},
      {api3 + section("a", "example.org", "service = edgeone\nzone_id = zone-a/b\n"),
       "domain<a> zone_id: must be zone- followed by letters and digits"},
      {api3 + section("a", "example.org", "service = edgeone\n") +
           section("b", "Example.org", "prefix = www\n"),
       "domain<a>, domain<b> service: one domain's records are at one service"},
      {api3 + section("a", "example.org", "service = edgeone\nzone_id = zone-1\n") +
           section("b", "example.org", "service = edgeone\nzone_id = zone-2\n"),
       "domain<a>, domain<b> zone_id: one domain is one EdgeOne zone"},
      {api3 + "edgeone_url = http://teo.example\n" + section("a", "example.org", ""),
       "edgeone_url: must use https:// (every request is signed with the key; plain http:// is "
       "accepted for a loopback host only)"},
      {api3 + "edgeone_url = https://teo.example/v2\n" + section("a", "example.org", ""),
       "edgeone_url: API 3.0 is reached at its host alone, without a path (e.g. "
       "https://teo.tencentcloudapi.com)"},
      {api3 + "edgeone_url = teo\n" + section("a", "example.org", ""),
       "edgeone_url: not an absolute https:// URL"},
  };
  for (const Case& c : cases) {
    Config config = GetIniConfig(dir.Write("e.ini", c.file));
    EXPECT_EQ(c.error, CheckSettings(config).message()) << c.file;
  }
  Config plain = GetIniConfig(dir.Write("p.ini", api3 + section("a", "example.org", "")));
  // Depends on the sections alone: the key pair is set and EdgeOneUrl has its default, yet no
  // section asks for edgeone.
  EXPECT_FALSE(plain.UsesEdgeOne());
  EXPECT_EQ("https://teo.tencentcloudapi.com", plain.EdgeOneUrl);
  // Loads the second row again, to look at the values that its sections end up with.
  Config edge = GetIniConfig(dir.Write("d.ini", cases[1].file));
  EXPECT_EQ("默认", edge.DomainList[1].Line);  // EdgeOne's Default is the default line
  EXPECT_EQ("zone-2o3abc9", edge.DomainList[0].ZoneId);
}

// confirm_ns: its forms, names in other scripts or full width (converted
// to A-labels when asked), and the names of the records it watches.
TEST(CheckSettings, ConfirmNs) {
  testing_support::TempDir dir;
  const struct {
    // One whole line for [common], while `prefix` goes into the section, so a row can put an
    // unusual name on either side: the name servers asked or the record watched.
    std::string common;
    std::string prefix;
    // Some of these stop at "(" because the message goes on with a detail in brackets, which the
    // rows leave open.
    const char* error;  // empty: accepted; else what the message begins with
  } cases[] = {
      {"confirm_ns = yes", "home", ""},
      {"confirm_ns = ns1.example.org 192.0.2.53:5353 [2001:db8::53]:53", "home", ""},
      {"confirm_ns = ns1.例子.中国 ＮＳ1.example.org:5353", "home", ""},
      {"confirm_ns = yes", "my--host", ""},
      {"confirm_ns = yes", "_acme-challenge", ""},
      {"confirm_ns = ns1.example.org:0", "home",
       "confirm_ns: a port must be a whole number from 1 to 65535"},
      {"confirm_ns = ns1/x", "home", "confirm_ns: must be yes, no, or name servers"},
      {"confirm_ns = \xCC\x81ns.example.org", "home",
       "confirm_ns: a name server's name is not a name IDNA can write ("},
      {"confirm_ns = yes", "\xCC\x81home", "domain<a> prefix: not a name IDNA can write ("},
      // Names IDNA maps to nothing (a soft hyphen) are refused, not made "".
      {"confirm_ns = yes", "\xC2\xAD",
       "domain<a> prefix: an empty label (IDNA maps it to nothing)"},
      {"confirm_ns = ns1.\xE2\x80\x8B.example.org", "home",
       "confirm_ns: a name server's name is an empty label (IDNA maps it to nothing)"},
  };
  for (const auto& c : cases) {
    Config config = GetIniConfig(dir.Write("c.ini", "[common]\nid = 1\ntoken = t\n" + c.common +
                                                        "\n[domain<a>]\ndomain = example.org\n"
                                                        "prefix = " +
                                                        c.prefix + "\n"));
    Error err = CheckSettings(config);
    EXPECT_TRUE((err ? err.message() : "").starts_with(c.error) && (err || !*c.error))
        << c.common << " " << c.prefix << ": " << (err ? err.message() : "accepted");
  }
}

}  // namespace
}  // namespace vorla

// status_listen: what is read, and which addresses count as loopback
// (anything else needs status_token).
TEST(ParseListenAddress, Forms) {
  const struct {
    const char* text;
    bool ok;
    // From 1 to 65535, in digits only: 0, an empty port and "+80" are refused. Rows with ok =
    // false hold 0 and false here merely as fillers.
    int port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8053", true, 8053, true},
      {"127.45.0.9:1", true, 1, true},
      {"[::1]:65535", true, 65535, true},
      {"0.0.0.0:8053", true, 8053, false},
      {"[::]:8053", true, 8053, false},
      {"192.0.2.10:80", true, 80, false},
      {"[::ffff:127.0.0.1]:80", true, 80, true},
      {"[2001:db8::1]:80", true, 80, false},
      {"::1:8053", false, 0, false},
      {"localhost:8053", false, 0, false},
      {"127.0.0.1", false, 0, false},
      {"127.0.0.1:", false, 0, false},
      {"127.0.0.1:0", false, 0, false},
      {"127.0.0.1:+80", false, 0, false},
      {"[127.0.0.1]:80", false, 0, false},
      {"[::1:80", false, 0, false},
      {" 127.0.0.1:80", false, 0, false},
  };
  for (const auto& c : cases) {
    auto [listen, err] = vorla::ParseListenAddress(c.text);
    EXPECT_EQ(c.ok, !err) << c.text;
    // After a refusal there is no address to judge, so port and loopback are compared for accepted
    // rows only.
    if (!c.ok) continue;
    EXPECT_EQ(c.port, listen.port) << c.text;
    EXPECT_EQ(c.loopback, listen.Loopback()) << c.text;
  }
}
