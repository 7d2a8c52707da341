// Turns the INI document into the program's Config.
#include "vorla/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "cfgdoc/cfgdoc.h"
#include "vorla/address.h"
#include "vorla/change_event.h"
#include "vorla/idna.h"
#include "vorla/sources.h"
#include "vorla/url.h"
#include "vorla/utf8.h"

namespace vorla {
namespace {

// A whole number from 0 to `max` written in ASCII digits; -1 otherwise.
int readCount(const std::string& text, int max) {
  // The nine-digit cap keeps the sum below from overflowing an int, since 999999999 still fits. It
  // also refuses longer text with leading zeros: "0000000053" gives -1. Signs and spaces fail too.
  // Callers need to test only their lower bound, because -1 lies below each of their minimums.
  if (text.empty() || text.size() > 9) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= max ? value : -1;
}

// Linux's rules for interface names: 1 to 15 bytes, not "." or "..", no
// "/", ":" or white space.
bool isInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  // Stricter than the kernel's own rule: control characters and bytes from 0x7F up, so non-ASCII
  // names as well, are refused. The unsigned type lets the comparison with 0x7F see those high
  // bytes.
  for (unsigned char c : name) {
    if (c == '/' || c == ':' || c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

// Reads one family's source keys of [common]; `key` is "ip" or "ip6".
// Unset keys keep the defaults already in place.
void readSources(const cfgdoc::CfgDoc& doc, const std::string& key, std::string* url,
                 bool* urlGiven, int* quorum, std::string* interfaceName,
                 std::string* urlInterface) {
  // An empty value counts as unset, so the default URL stays and `urlGiven` stays false. The flag
  // records that the key was written, even if its text equals the default.
  std::string urlText = doc.GetString("common", key + "_url");
  if (!urlText.empty()) {
    *url = urlText;
    *urlGiven = true;
  }
  std::string quorumText = doc.GetString("common", key + "_quorum");
  // A bad number is stored as -1 instead of being dropped, so that checkSources can report it.
  // Dropping it would quietly leave the default of 1 in force. Numbers above 1000 become -1 as
  // well.
  if (!quorumText.empty()) *quorum = readCount(quorumText, 1000);
  *interfaceName = doc.GetString("common", key + "_interface");
  *urlInterface = doc.GetString("common", key + "_url_interface");
}

// Suffixes put after "ip" or "ip6" to look for keys of the wrong family in a section. The order
// decides which key is reported when a section sets several.
constexpr const char* kSourceKeys[] = {"_url", "_quorum", "_interface", "_url_interface"};

// A domain section's own source of family `key` ("ip" or "ip6"), over
// [common]'s `common`: none when the section sets none of the family's
// keys. A section that sets `_url` or `_interface` chooses its source
// whole, and [common]'s four keys do not apply to it; otherwise its
// `_quorum` and `_url_interface` replace [common]'s.
std::optional<SourceConfig> readOwnSource(const cfgdoc::CfgDoc& doc, const std::string& section,
                                          const std::string& key, const SourceConfig& common) {
  std::string url = doc.GetString(section, key + "_url");
  std::string quorum = doc.GetString(section, key + "_quorum");
  std::string interfaceName = doc.GetString(section, key + "_interface");
  std::string urlInterface = doc.GetString(section, key + "_url_interface");
  if (url.empty() && quorum.empty() && interfaceName.empty() && urlInterface.empty()) {
    return std::nullopt;
  }
  // Starting from a copy lets a section that sets only `ip_quorum` keep [common]'s URL list,
  // interface and UrlGiven flag.
  SourceConfig own = common;
  // Choosing a URL or interface starts again from the defaults. With `ip_quorum = 2` in [common]
  // and a section naming one `ip_url`, the section's quorum is 1; an inherited 2 would exceed its
  // single service and fail checkSources.
  if (!url.empty() || !interfaceName.empty()) {
    own = SourceConfig();
    // The default URL is filled in even for an interface source. checkSources wants a valid URL
    // list in both cases, and UrlGiven, still false here, tells it that the administrator did not
    // write this one.
    own.Url = key == "ip" ? kDefaultIpUrl : kDefaultIp6Url;
    if (!url.empty()) {
      own.Url = url;
      own.UrlGiven = true;
    }
    own.Interface = interfaceName;
  }
  // Applied after the reset above, so that a section's own quorum counts against its own URL list.
  if (!quorum.empty()) own.Quorum = readCount(quorum, 1000);
  if (!urlInterface.empty()) own.UrlInterface = urlInterface;
  return own;
}

// The checks of one source; `key` is "ip" or "ip6", `where` "" for
// [common] or "SECTION " for a domain section's own.
Error checkSources(const std::string& where, const std::string& key, const SourceConfig& source) {
  std::vector<std::string> urls = SplitUrls(source.Url);
  // A list without a single URL is as wrong as a malformed one; the loop alone would let it pass.
  bool valid = !urls.empty();
  for (const std::string& url : urls) {
    std::optional<UrlParts> parts = ParseUrl(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) valid = false;
  }
  const std::string name = where + key;
  if (!valid) return Error(name + "_url: not an absolute http:// or https:// URL");
  // The test for less than 1 comes first so that the -1 of an unreadable number is never cast to
  // size_t, where it would become huge. With two URLs, 1 and 2 pass while 0 and 3 fail.
  if (source.Quorum < 1 || static_cast<size_t>(source.Quorum) > urls.size()) {
    return Error(name + "_quorum: must be a whole number from 1 to the number of " + key +
                 "_url services");
  }
  if (!source.Interface.empty()) {
    if (!isInterfaceName(source.Interface)) {
      return Error(name + "_interface: not a network interface name");
    }
    // UrlGiven is tested, not Url, because Url holds the default even when the key is absent.
    if (source.UrlGiven) {
      return Error(name + "_interface, " + key + "_url: set one or the other, not both");
    }
  }
  if (!source.UrlInterface.empty()) {
    if (!isInterfaceName(source.UrlInterface)) {
      return Error(name + "_url_interface: not a network interface name");
    }
    // A section can run into this through inheritance: if [common] sets `ip_interface` and the
    // section only `ip_url_interface`, its copied source holds both, and the error names the
    // section.
    if (!source.Interface.empty()) {
      return Error(name + "_url_interface, " + key +
                   "_interface: the echo services' interface is for an ip_url source, not an "
                   "interface source");
    }
  }
  return Error();
}

// `line` and `remark`: UTF-8 text without control characters, at most 64
// bytes.
bool isLabel(const std::string& text) {
  // The limit counts bytes, not characters: Chinese characters of three bytes each leave room for
  // 21. The UTF-8 check runs before the loop so that DecodeUtf8 meets only well-formed text. Empty
  // text, meaning an unset key, passes.
  if (text.size() > 64 || !IsUtf8(text)) return false;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    i += DecodeUtf8(std::string_view(text).substr(i), &cp);
    // Tests code points, not bytes: the controls U+0080 to U+009F take two bytes in UTF-8, and
    // their second byte also occurs inside ordinary characters.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

Error checkYesNo(const std::string& key, const std::string& value) {
  // Empty means the key is not set. The comparison is exact, so "Yes" or "true" is refused.
  if (value.empty() || value == "yes" || value == "no") return Error();
  return Error(key + ": must be yes or no");
}

}  // namespace

Config GetIniConfig(const std::string& path) {
  cfgdoc::CfgDoc doc;
  if (Error err = doc.LoadFile(path)) {
    Config config;
    // The document's message is "OPERATION PATH: REASON".
    const std::string& message = err.message();
    // Keeps the reason alone, because EmptyReason puts the path in front again: "open /etc/a.ini:
    // Permission denied" becomes "Permission denied", the 2 skipping the colon and space. A
    // message without the path is kept whole, so ReadProblem still says something.
    size_t at = message.find(path + ": ");
    config.ReadProblem = at == std::string::npos ? message : message.substr(at + path.size() + 2);
    return config;
  }
  return ReadConfig(doc);
}

namespace {

// The status server's keys and those of routers' pushes.
void readStatusKeys(const cfgdoc::CfgDoc& doc, Config* config) {
  config->StatusListen = doc.GetString("common", "status_listen");
  config->StatusToken = doc.GetString("common", "status_token");
  std::string pushUser = doc.GetString("common", "push_user");
  // Assigned only when set, so that an absent key keeps Config's default user name; checkPushes
  // would refuse an empty one.
  if (!pushUser.empty()) config->PushUser = pushUser;
  config->PushPassword = doc.GetString("common", "push_password");
  config->StatusCert = doc.GetString("common", "status_cert");
  config->StatusKey = doc.GetString("common", "status_key");
}

}  // namespace

// Reports nothing itself: bad values stay as raw text, or as -1, for CheckSettings to name. The
// order of steps matters. The secret keys come before the API URL, whose default depends on them,
// and [common]'s sources come before the sections' own, which are built on them.
Config ReadConfig(const cfgdoc::CfgDoc& doc) {
  Config config;
  std::string id = doc.GetString("common", "id");
  std::string token = doc.GetString("common", "token");
  // Half a pair leaves LoginToken empty. CredentialKeys below still lists the half that was set,
  // so CheckSettings can see it mixed with the other kind of key.
  if (!id.empty() && !token.empty()) config.LoginToken = id + "," + token;
  config.SecretId = doc.GetString("common", "secret_id");
  config.SecretKey = doc.GetString("common", "secret_key");
  const std::pair<const char*, const std::string*> credentials[] = {
      {"id", &id},
      {"token", &token},
      {"secret_id", &config.SecretId},
      {"secret_key", &config.SecretKey}};
  for (const auto& [key, value] : credentials) {
    if (!value->empty()) config.CredentialKeys.push_back(key);
  }

  config.CreateMissingText = doc.GetString("common", "create_missing");
  // The pattern is anchored at both ends and wants at least one character between the brackets, so
  // a section named "domain<>" is not read.
  for (const std::string& section : doc.GetNames("^domain<.+>$")) {
    DomainConfig entry{doc.GetString(section, "domain"), doc.GetString(section, "prefix"), "A",
                       section};
    std::string type = doc.GetString(section, "type");
    if (!type.empty()) entry.Type = type;
    entry.CreateMissingText = doc.GetString(section, "create_missing");
    // The section's text wins whenever it is set, so a section's "no" overrides a "yes" in
    // [common]. Only the exact word "yes" turns creation on.
    const std::string& create =
        entry.CreateMissingText.empty() ? config.CreateMissingText : entry.CreateMissingText;
    entry.CreateMissing = create == "yes";
    entry.Line = doc.GetString(section, "line");
    entry.Remark = doc.GetString(section, "remark");
    std::string service = doc.GetString(section, "service");
    if (!service.empty()) entry.Service = service;
    entry.ZoneId = doc.GetString(section, "zone_id");
    entry.PushText = doc.GetString(section, "push");
    // EdgeOne's default location is DNSPod's default line by another name:
    // one rule chooses records for both.
    if (entry.EdgeOne() && entry.Line == "Default") entry.Line = kDefaultLine;
    entry.Ip6SuffixText = doc.GetString(section, "ip6_suffix");
    if (!entry.Ip6SuffixText.empty()) {
      // An invalid suffix leaves Suffix unset and its problem is dropped here; CheckSettings
      // parses the kept text again to report it.
      auto [suffix, problem] = ParseIp6Suffix(entry.Ip6SuffixText);
      if (problem.empty()) entry.Suffix = suffix;
    }
    // A section lacking `domain` or `prefix` is left out without a message, and CheckSettings
    // never sees it. A record at the zone's own name therefore needs the prefix "@", not an empty
    // one.
    if (!entry.Domain.empty() && !entry.Prefix.empty()) config.DomainList.push_back(entry);
  }

  readSources(doc, "ip", &config.IpUrl, &config.IpUrlGiven, &config.IpQuorum, &config.IpInterface,
              &config.IpUrlInterface);
  readSources(doc, "ip6", &config.Ip6Url, &config.Ip6UrlGiven, &config.Ip6Quorum,
              &config.Ip6Interface, &config.Ip6UrlInterface);
  // Runs after both readSources calls because a section's own source may start from [common]'s.
  // Any type other than "AAAA" is treated as IPv4 here; CheckSettings refuses a wrong type before
  // it looks at the sources.
  for (DomainConfig& entry : config.DomainList) {
    const bool ipv6 = entry.Type == "AAAA";
    const std::string own = ipv6 ? "ip6" : "ip", other = ipv6 ? "ip" : "ip6";
    entry.OwnSource = readOwnSource(doc, entry.Section, own, config.CommonSource(ipv6));
    for (const char* suffix : kSourceKeys) {
      // Keeps the first key found. An "A" section with `ip6_url` and `ip6_quorum` is reported for
      // `ip6_url`.
      if (entry.ForeignSourceKey.empty() && !doc.GetString(entry.Section, other + suffix).empty()) {
        entry.ForeignSourceKey = other + suffix;
      }
    }
  }
  std::string apiUrl = doc.GetString("common", "api_url");
  while (apiUrl.size() > 1 && apiUrl.back() == '/') apiUrl.pop_back();
  // A written URL wins; otherwise either secret key is enough to select API 3.0's default, and
  // without them the legacy default already in the field stays. Slashes at the end were removed
  // above because a path is appended to this base.
  if (!apiUrl.empty()) {
    config.ApiUrl = apiUrl;
  } else if (config.UsesApi3()) {
    config.ApiUrl = kDefaultApi3Url;
  }
  std::string edgeOneUrl = doc.GetString("common", "edgeone_url");
  while (edgeOneUrl.size() > 1 && edgeOneUrl.back() == '/') edgeOneUrl.pop_back();
  if (!edgeOneUrl.empty()) config.EdgeOneUrl = edgeOneUrl;
  config.OnChange = doc.GetString("common", "on_change");
  config.WebhookUrl = doc.GetString("common", "webhook_url");
  config.WebhookBody = doc.GetString("common", "webhook_body");
  config.ConfirmNsText = doc.GetString("common", "confirm_ns");
  if (config.ConfirmNsText == "yes") {
    config.ConfirmNs = true;
  } else if (!config.ConfirmNsText.empty() && config.ConfirmNsText != "no") {
    // A list that does not parse leaves ConfirmNs false and ConfirmServers empty. The error is not
    // kept; CheckSettings gets it again by parsing ConfirmNsText.
    auto [servers, err] = ParseNameServers(config.ConfirmNsText);
    config.ConfirmNs = !err;
    if (!err) config.ConfirmServers = servers;
  }
  readStatusKeys(doc, &config);
  std::string verify = doc.GetString("common", "verify_minutes");
  // Text that is no number, or one above the maximum, becomes -1: 525601 is refused later, not cut
  // down to 525600.
  if (!verify.empty()) config.VerifyMinutes = readCount(verify, kMaxVerifyMinutes);
  return config;
}

std::string EmptyReason(const std::string& path, const Config& config) {
  // Tested first because a file that could not be read also has no credentials and no sections,
  // and either of the later messages would mislead.
  if (!config.ReadProblem.empty()) return "cannot read " + path + ": " + config.ReadProblem;
  if (config.LoginToken.empty() && !config.UsesApi3()) return path + ": no id and token";
  if (config.DomainList.empty()) return path + ": no complete domain section";
  return std::string();
}

bool ListenAddress::Loopback() const {
  if (IsIpv4(ip)) return ip[12] == 127;
  // The braces zero all the bytes; with the last one set to 1 this is ::1.
  IpBytes one{};
  one[15] = 1;
  return ip == one;
}

std::pair<ListenAddress, Error> ParseListenAddress(const std::string& text) {
  const Error bad("must be ADDRESS:PORT, an IPv4 address or an IPv6 address in brackets");
  ListenAddress listen;
  // The last colon separates the port, since an IPv6 address holds colons itself: "[::1]:8080"
  // splits into "[::1]" and "8080". Unbracketed "::1:8080" splits into "::1" and "8080" and is
  // then refused for its missing brackets.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {listen, bad};
  std::string host = text.substr(0, colon);
  // The size test also protects front() and back(), which must not be called on the empty host of
  // ":8080".
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::optional<IpBytes> ip = ParseIp(host);
  // IPv6 text only in brackets, IPv4 text never.
  if (!ip || bracketed != (host.find(':') != std::string::npos)) return {listen, bad};
  listen.ip = *ip;
  listen.port = readCount(text.substr(colon + 1), 65535);
  if (listen.port < 1) return {listen, Error("the port must be a whole number from 1 to 65535")};
  return {listen, Error()};
}

std::pair<std::vector<NameServer>, Error> ParseNameServers(const std::string& text) {
  std::vector<NameServer> servers;
  const Error bad(
      "must be yes, no, or name servers as HOST or HOST:PORT separated by white space (an IPv6 "
      "address in brackets)");
  // SplitUrls serves here as the splitter at white space; the items need not be URLs.
  for (const std::string& item : SplitUrls(text)) {
    NameServer server;
    std::string rest;
    if (item[0] == '[') {
      size_t close = item.find(']');
      if (close == std::string::npos) return {{}, bad};
      server.host = item.substr(1, close - 1);
      std::optional<IpBytes> ip = ParseIp(server.host);
      if (!ip || IsIpv4(*ip) || server.host.find(':') == std::string::npos) return {{}, bad};
      rest = item.substr(close + 1);
    } else {
      // An IPv6 address without brackets is cut at its first colon: "2001:db8::1" gives host
      // "2001" and port text "db8::1", and so fails with the message about the port. With no
      // colon, substr takes the whole item.
      size_t colon = item.find(':');
      server.host = item.substr(0, colon);
      if (colon != std::string::npos) rest = item.substr(colon);
      // 253 is the longest a DNS name can be in text form. An IPv4 address needs no case of its
      // own, as digits and dots pass the loop below.
      bool name = !server.host.empty() && server.host.size() <= 253;
      // Bytes of UTF-8 too: a name in another script or in full width is
      // converted to A-labels (ToALabels), which CheckSettings tries.
      for (char c : server.host) {
        name =
            name && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80);
      }
      if (!name) return {{}, bad};
    }
    if (!rest.empty()) {
      // Reached with something else only after a bracket, as in "[::1]53"; without brackets the
      // rest begins at the colon found above.
      if (rest[0] != ':') return {{}, bad};
      // A colon with nothing after it, as in "ns1.example.org:", is refused and does not fall back
      // to port 53.
      int port = readCount(rest.substr(1), 65535);
      if (port < 1) return {{}, Error("a port must be a whole number from 1 to 65535")};
      server.port = port;
    }
    servers.push_back(server);
  }
  // Text of white space alone yields no items and is an error, not an empty list, which in
  // ConfirmServers stands for "yes".
  if (servers.empty()) return {{}, bad};
  return {servers, Error()};
}

bool SameCredentials(const Config& a, const Config& b) {
  // The URLs were stripped of slashes at the end when read, so adding or removing one in the file
  // does not count as a change.
  return a.LoginToken == b.LoginToken && a.SecretId == b.SecretId && a.SecretKey == b.SecretKey &&
         a.ApiUrl == b.ApiUrl && a.EdgeOneUrl == b.EdgeOneUrl;
}

bool Config::UsesEdgeOne() const {
  return std::any_of(DomainList.begin(), DomainList.end(),
                     [](const DomainConfig& entry) { return entry.EdgeOne(); });
}

std::string RecordName(const DomainConfig& entry) {
  std::string name = entry.Prefix + "." + entry.Domain;
  // With only a remark set, the parentheses hold the remark alone: "home.example.org（wan2）". The
  // prefix is shown as written, so a record at the zone's own name reads "@.example.org".
  if (entry.Line.empty() && entry.Remark.empty()) return name;
  return name + "（" + (entry.Line.empty() ? entry.Remark : entry.Line) +
         (entry.Line.empty() || entry.Remark.empty() ? "" : "/" + entry.Remark) + "）";
}

RecordKey KeyOf(const DomainConfig& entry) {
  // Folds ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 characters alone.
  // "Home" in "Example.ORG" and "home" in "example.org" get one key, while the type, line and
  // remark are compared as written. The entry itself is not changed.
  auto fold = [](std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  return RecordKey{fold(entry.Domain), fold(entry.Prefix), entry.Type,
                   RecordWanted{entry.Line, entry.Remark}};
}

SourceConfig Config::CommonSource(bool ipv6) const {
  // The values are matched to SourceConfig's fields by position. Three of them are strings, so a
  // changed field order there would still compile and mix them up. Push is left at its empty
  // default.
  if (ipv6) return SourceConfig{Ip6Url, Ip6UrlGiven, Ip6Quorum, Ip6Interface, Ip6UrlInterface};
  return SourceConfig{IpUrl, IpUrlGiven, IpQuorum, IpInterface, IpUrlInterface};
}

namespace {

// `key`, a base URL of an API: https:// (http:// for a loopback host),
// without user information, query or fragment, and for API 3.0 (`signed`)
// without a path either.
Error checkApiUrl(const std::string& key, const std::string& text, bool signedApi,
                  const char* example) {
  std::optional<UrlParts> api = ParseUrl(text);
  if (!api || (api->scheme != "http" && api->scheme != "https")) {
    return Error(key + ": not an absolute https:// URL");
  }
  // With a query in the base, an appended path would become part of the query and the request
  // would go to the wrong place.
  if (api->hasUserInfo || api->hasQuery || api->hasFragment) {
    // The method's path is appended to the base URL.
    return Error(key + ": must not hold user information, a query or a fragment");
  }
  if (api->scheme == "http" && !IsLoopbackHost(api->host)) {
    return Error(key + (signedApi ? ": must use https:// (every request is signed with the key; "
                                    "plain http:// is accepted for a loopback host only)"
                                  : ": must use https:// (the login token is sent with every "
                                    "request; plain http:// is accepted for a loopback host "
                                    "only)"));
  }
  // The default URLs are written without a path and have to pass, so this relies on ParseUrl
  // giving "/" for them.
  if (signedApi && api->path != "/") {
    return Error(key + ": API 3.0 is reached at its host alone, without a path (e.g. " +
                 std::string(example) + ")");
  }
  return Error();
}

// Each section's `service` and `zone_id`, and `edgeone_url`.
Error checkServices(const Config& config) {
  std::map<std::string, const DomainConfig*> byZone;  // the first section of each domain
  for (const DomainConfig& entry : config.DomainList) {
    const std::string prefix = entry.Section + " ";
    if (entry.Service != kServiceDnspod && !entry.EdgeOne()) {
      return Error(prefix + "service: must be dnspod or edgeone");
    }
    // CheckSettings has already refused half a key pair by now, so UsesApi3 means here that both
    // keys are set.
    if (entry.EdgeOne() && !config.UsesApi3()) {
      return Error(prefix + "service: edgeone needs the API 3.0 key (secret_id and secret_key)");
    }
    if (entry.EdgeOne() && !entry.Remark.empty()) {
      return Error(prefix + "remark: EdgeOne's records have no remark (service = edgeone)");
    }
    if (!entry.ZoneId.empty()) {
      if (!entry.EdgeOne()) return Error(prefix + "zone_id: only with service = edgeone");
      // More than 5 bytes means something follows "zone-", and it also keeps begin() + 5 within
      // the string. The lambda takes unsigned char because isalnum is undefined for negative
      // values.
      bool valid = entry.ZoneId.size() > 5 && entry.ZoneId.size() <= 64 &&
                   entry.ZoneId.compare(0, 5, "zone-") == 0 &&
                   std::all_of(entry.ZoneId.begin() + 5, entry.ZoneId.end(),
                               [](unsigned char c) { return std::isalnum(c) != 0; });
      if (!valid) return Error(prefix + "zone_id: must be zone- followed by letters and digits");
    }
    std::string zone = KeyOf(entry).zone;
    // emplace leaves an existing entry alone and returns it, so `first` is the earliest section of
    // the domain. KeyOf folded the zone, so "Example.org" and "example.org" meet here.
    auto [first, fresh] = byZone.emplace(zone, &entry);
    if (fresh) continue;
    // Comparing with the first section is enough: if each later one has its service, they all
    // share one.
    if (first->second->Service != entry.Service) {
      return Error(first->second->Section + ", " + entry.Section +
                   " service: one domain's records are at one service");
    }
    if (!entry.ZoneId.empty() && !first->second->ZoneId.empty() &&
        first->second->ZoneId != entry.ZoneId) {
      return Error(first->second->Section + ", " + entry.Section +
                   " zone_id: one domain is one EdgeOne zone");
    }
  }
  // Checked even when no section uses EdgeOne, so a bad `edgeone_url` is reported at once; the
  // default passes.
  return checkApiUrl("edgeone_url", config.EdgeOneUrl, true, kDefaultEdgeOneUrl);
}

// Printable ASCII without spaces, of `least` to `most` characters.
bool printableWord(const std::string& text, size_t least, size_t most) {
  bool printable = text.size() >= least && text.size() <= most;
  // Bytes of non-ASCII text fail whether char is signed or not: they are either negative, so below
  // the space, or above 0x7F.
  for (char c : text) printable = printable && c > ' ' && c < 0x7F;
  return printable;
}

// push, push_user, push_password, status_cert and status_key.
Error checkPushes(const Config& config);

// status_listen and status_token, then the pushes' keys.
Error checkStatus(const Config& config) {
  if (!config.StatusToken.empty()) {
    if (!printableWord(config.StatusToken, 16, 256)) {
      return Error("status_token: must be 16 to 256 printable ASCII characters without spaces");
    }
  }
  if (!config.StatusListen.empty()) {
    auto [listen, err] = ParseListenAddress(config.StatusListen);
    if (err) return Error("status_listen: " + err.message());
    if (!listen.Loopback() && config.StatusToken.empty()) {
      return Error("status_listen: an address that is not loopback needs status_token");
    }
  } else if (!config.StatusToken.empty()) {
    return Error("status_token: set without status_listen");
  }
  return checkPushes(config);
}

Error checkPushes(const Config& config) {
  for (const DomainConfig& entry : config.DomainList) {
    std::string key = entry.Section + " push";
    if (Error err = checkYesNo(key, entry.PushText)) return err;
    // The needs below apply only to sections that take pushes; without one, `push_password` may
    // stay unset.
    if (!entry.Push()) continue;
    // SourceFor looks at `push` first and would ignore these keys, so they are refused here to
    // keep them from being set without effect.
    if (entry.OwnSource) return Error(key + ": takes no address source keys of its own");
    if (config.StatusListen.empty()) return Error(key + ": needs status_listen");
    if (config.PushPassword.empty()) return Error(key + ": needs push_password");
  }
  if (!config.PushPassword.empty() && !printableWord(config.PushPassword, 16, 256)) {
    return Error("push_password: must be 16 to 256 printable ASCII characters without spaces");
  }
  // HTTP Basic authentication sends "user:password" and splits it at the first colon, so a colon
  // in the user name would move part of it into the password.
  if (!printableWord(config.PushUser, 1, 64) || config.PushUser.find(':') != std::string::npos) {
    return Error("push_user: must be 1 to 64 printable ASCII characters without spaces or \":\"");
  }
  // True when exactly one of the two is set. After this test, a set `status_cert` implies a set
  // `status_key`, so the next one looks at the certificate alone.
  if (config.StatusCert.empty() != config.StatusKey.empty()) {
    return Error(config.StatusCert.empty() ? "status_cert: missing (status_key is set)"
                                           : "status_key: missing (status_cert is set)");
  }
  if (!config.StatusCert.empty() && config.StatusListen.empty()) {
    return Error("status_cert: set without status_listen");
  }
  return Error();
}

}  // namespace

SourceConfig Config::SourceFor(const DomainConfig& entry) const {
  // A push source carries the section's name, so two push sections with different names never
  // compare equal. CheckSettings therefore refuses them when they always choose the same record.
  if (entry.Push()) {
    SourceConfig pushed;
    pushed.Push = entry.Section;
    return pushed;
  }
  return entry.OwnSource ? *entry.OwnSource : CommonSource(entry.Type == "AAAA");
}

bool Config::UsesPush() const {
  return std::any_of(DomainList.begin(), DomainList.end(),
                     [](const DomainConfig& entry) { return entry.Push(); });
}

// Stops at the first problem, and later checks build on earlier ones: [common] is checked before
// the sections that may copy from it, and each type before the keys that depend on it.
Error CheckSettings(const Config& config) {
  bool legacy = false;
  std::string keys;
  // Uses the keys as written, not LoginToken, which is empty when only half the pair is set. A
  // file with `id` and `secret_id` is thus still caught, with a message beginning "id, secret_id".
  for (const std::string& key : config.CredentialKeys) {
    legacy = legacy || key == "id" || key == "token";
    keys += (keys.empty() ? "" : ", ") + key;
  }
  if (legacy && config.UsesApi3()) {
    return Error(keys +
                 ": set either the API token (id, token) or the API 3.0 key (secret_id, "
                 "secret_key), not both");
  }
  if (config.SecretId.empty() != config.SecretKey.empty()) {
    return Error(config.SecretId.empty() ? "secret_id: missing (secret_key is set)"
                                         : "secret_key: missing (secret_id is set)");
  }
  if (Error err = checkSources("", "ip", config.CommonSource(false))) return err;
  if (Error err = checkSources("", "ip6", config.CommonSource(true))) return err;
  for (const DomainConfig& entry : config.DomainList) {
    // Names travel as UTF-8 (API 3.0's JSON); a file saved in GBK or
    // Latin-1 would otherwise fail every request.
    if (!IsUtf8(entry.Domain)) return Error(entry.Section + " domain: not UTF-8 text");
    if (!IsUtf8(entry.Prefix)) return Error(entry.Section + " prefix: not UTF-8 text");
    if (entry.Type != "A" && entry.Type != "AAAA") {
      return Error(entry.Section + " type: must be A or AAAA");
    }
    if (!entry.Ip6SuffixText.empty()) {
      if (entry.Type != "AAAA") return Error(entry.Section + " ip6_suffix: only with type = AAAA");
      std::string problem = ParseIp6Suffix(entry.Ip6SuffixText).second;
      if (!problem.empty()) return Error(entry.Section + " ip6_suffix: " + problem);
    }
    const char* kLabelRule = ": must be UTF-8 text without control characters, at most 64 bytes";
    if (!isLabel(entry.Line)) return Error(entry.Section + " line" + kLabelRule);
    if (!isLabel(entry.Remark)) return Error(entry.Section + " remark" + kLabelRule);
    if (!entry.ForeignSourceKey.empty()) {
      // Names the type the key belongs to, the opposite of the section's: `ip_url` in an "AAAA"
      // section gives "only with type = A".
      return Error(entry.Section + " " + entry.ForeignSourceKey +
                   ": only with type = " + (entry.Type == "AAAA" ? "A" : "AAAA"));
    }
    if (entry.OwnSource) {
      if (Error err = checkSources(entry.Section + " ", entry.Type == "AAAA" ? "ip6" : "ip",
                                   *entry.OwnSource)) {
        return err;
      }
    }
  }
  // Two sections that always choose one record and give it different
  // values would overwrite each other on every pass. (Those that meet on
  // some zones' lists only are kept apart by the pass.)
  for (size_t i = 0; i < config.DomainList.size(); ++i) {
    const DomainConfig& a = config.DomainList[i];
    // Starting at i + 1 looks at each pair once and never compares a section with itself.
    for (size_t j = i + 1; j < config.DomainList.size(); ++j) {
      const DomainConfig& b = config.DomainList[j];
      if (SameRecordReach(KeyOf(a), KeyOf(b)) != Reach::kAlways) continue;
      // Compares what each section ends up with, inherited or its own, field by field as written:
      // the same echo services listed in another order count as different.
      if (!(config.SourceFor(a) == config.SourceFor(b))) {
        return Error(a.Section + ", " + b.Section +
                     ": the same record with different address sources; give each its own line "
                     "or remark, or one source");
      }
      // Both are optional values, so a section with a suffix also differs from one without.
      if (a.Suffix != b.Suffix) {
        return Error(a.Section + ", " + b.Section +
                     ": the same record with different ip6_suffix; give each its own line or "
                     "remark, or one suffix");
      }
    }
  }
  if (Error err = checkApiUrl("api_url", config.ApiUrl, config.UsesApi3(), kDefaultApi3Url)) {
    return err;
  }
  if (Error err = checkServices(config)) return err;
  // Negative means that readCount refused the text. 1 to 4 are too short, while 0 stays valid as
  // the way to turn the passes off.
  if (config.VerifyMinutes < 0 || (config.VerifyMinutes > 0 && config.VerifyMinutes < 5)) {
    return Error("verify_minutes: must be 0 (off) or a whole number of minutes from 5 to " +
                 std::to_string(kMaxVerifyMinutes));
  }
  if (!config.OnChange.empty()) {
    struct stat st;
    // stat follows symbolic links, so a link to a program is accepted. The test for a regular file
    // is needed because directories usually have the execute bit too and would pass access().
    if (config.OnChange[0] != '/' || ::stat(config.OnChange.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || ::access(config.OnChange.c_str(), X_OK) != 0) {
      return Error("on_change: must be the absolute path of an executable file");
    }
  }
  if (!config.WebhookUrl.empty()) {
    ChangeEvent sample{"updated", "A", "192.0.2.1", {"home.example.org"}, "", "x"};
    // The URL is parsed with its placeholders filled in from a sample event, since the raw text
    // with placeholders need not be a valid URL.
    std::optional<UrlParts> url = ParseUrl(WebhookUrl(config.WebhookUrl, sample));
    if (!url || (url->scheme != "http" && url->scheme != "https")) {
      return Error("webhook_url: not an absolute http:// or https:// URL");
    }
  }
  if (!config.WebhookBody.empty()) {
    if (config.WebhookUrl.empty()) return Error("webhook_body: set without webhook_url");
    if (Error err = CheckWebhookBody(config.WebhookBody)) return err;
  }
  if (!config.ConfirmNsText.empty() && config.ConfirmNsText != "yes" &&
      config.ConfirmNsText != "no") {
    // ReadConfig threw this error away and left ConfirmNs false; without parsing again, a mistyped
    // list would just turn confirmation off.
    auto [servers, err] = ParseNameServers(config.ConfirmNsText);
    if (err) return Error("confirm_ns: " + err.message());
    for (const NameServer& server : servers) {
      std::string problem = ToALabels(server.host).second;
      if (!problem.empty()) return Error("confirm_ns: a name server's name is " + problem);
    }
  }
  // Name servers are asked for the names' A-labels, and so is EdgeOne.
  for (const DomainConfig& entry : config.DomainList) {
    if (config.ConfirmNs || entry.EdgeOne()) {
      std::string problem = ToALabels(entry.Domain).second;
      if (!problem.empty()) return Error(entry.Section + " domain: " + problem);
      // "@" stands for the zone itself and is no label to convert. `problem` is then still the
      // empty text left from the domain's check, so the next line passes.
      if (entry.Prefix != "@") problem = ToALabels(entry.Prefix + "." + entry.Domain).second;
      if (!problem.empty()) return Error(entry.Section + " prefix: " + problem);
    }
  }
  if (Error err = checkStatus(config)) return err;
  // Creating needs a list that proves a record missing: API 3.0's filtered
  // DescribeRecordList; the legacy Record.List read here is neither
  // filtered nor paged.
  const char* kNeedsApi3 = ": needs the API 3.0 key (secret_id and secret_key)";
  if (Error err = checkYesNo("create_missing", config.CreateMissingText)) return err;
  // [common]'s own text is tested apart from the sections, so a "yes" there is refused even if
  // each section overrides it with "no".
  if (config.CreateMissingText == "yes" && !config.UsesApi3()) {
    return Error(std::string("create_missing") + kNeedsApi3);
  }
  for (const DomainConfig& entry : config.DomainList) {
    std::string key = entry.Section + " create_missing";
    if (Error err = checkYesNo(key, entry.CreateMissingText)) return err;
    // CreateMissing may be inherited, but a "yes" from [common] without API 3.0's key was refused
    // above, so this error points at a section that says "yes" itself.
    if (entry.CreateMissing && !config.UsesApi3()) return Error(key + kNeedsApi3);
  }
  return Error();
}

}  // namespace vorla
