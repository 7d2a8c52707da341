// The program's configuration and its loader.
//
// The file is INI text (see cfgdoc): section [common] holds the credentials
// (the legacy API token's `id` and `token`, or API 3.0's `secret_id` and
// `secret_key`) and the optional deployment settings; every section named
// domain<...> holds one record to keep up to date, as `domain` (the zone),
// `prefix` (the record's name) and `type`.
#ifndef VORLA_CONFIG_H_
#define VORLA_CONFIG_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfgdoc/cfgdoc.h"
#include "vorla/address.h"
#include "vorla/error.h"
#include "vorla/record_choice.h"

namespace vorla {

// The echo service asked for the host's public address, and the DNSPod API
// base URL, when the file does not name others.
inline constexpr char kDefaultIpUrl[] = "https://api.ipify.org/";
inline constexpr char kDefaultIp6Url[] = "https://api6.ipify.org/";
inline constexpr char kDefaultApiUrl[] = "https://dnsapi.cn";
inline constexpr char kDefaultApi3Url[] = "https://dnspod.tencentcloudapi.com";
inline constexpr char kDefaultEdgeOneUrl[] = "https://teo.tencentcloudapi.com";

// The record services a section's `service` names.
inline constexpr char kServiceDnspod[] = "dnspod";
inline constexpr char kServiceEdgeOne[] = "edgeone";

// The longest verification period accepted: a year.
inline constexpr int kMaxVerifyMinutes = 525600;

// One address family's source as the keys set it: `ip_url` (or
// `ip6_url`), `ip_quorum`, `ip_interface` and `ip_url_interface`.
struct SourceConfig {
  std::string Url;           // echo services separated by white space
  bool UrlGiven = false;     // the URL was written in the file
  int Quorum = 1;            // -1 when it cannot be read
  std::string Interface;     // the interface whose address is published
  std::string UrlInterface;  // the interface the echo requests leave through
  // A section with `push = yes` takes its address from routers' pushes
  // only: its name; empty for every other source.
  std::string Push = std::string();
  bool operator==(const SourceConfig&) const = default;
};

struct DomainConfig {
  DomainConfig() = default;
  DomainConfig(std::string domain, std::string prefix, std::string type = "A",
               std::string section = std::string())
      : Domain(std::move(domain)),
        Prefix(std::move(prefix)),
        Type(std::move(type)),
        Section(std::move(section)) {}

  std::string Domain;  // the zone as DNSPod knows it
  std::string Prefix;  // the record's name within the zone
  // `type`: "A" (the default) or "AAAA"; anything else fails CheckSettings.
  std::string Type = "A";
  std::string Section;  // the section's name, for messages
  // `create_missing` of the section, else of [common]: create the record
  // when DNSPod confirms it is missing (API 3.0 only).
  bool CreateMissing = false;
  // The section's own `create_missing` text, and [common]'s, as written
  // ("" when not set), for CheckSettings.
  std::string CreateMissingText;
  // `ip6_suffix` as written ("" when not set), and read when valid: the
  // record's value is the family's address with this suffix.
  std::string Ip6SuffixText;
  std::optional<Ip6Suffix> Suffix;
  // `line` and `remark`: the record's line (e.g. "电信") and remark, where
  // the name has several records of the type; empty when not set.
  std::string Line;
  std::string Remark;
  // The section's own address source, when it sets any key of its family's
  // (see GetIniConfig); none: [common]'s.
  std::optional<SourceConfig> OwnSource;
  // A source key of the other family the section sets ("" when none), for
  // CheckSettings to refuse.
  std::string ForeignSourceKey;
  // `service`: where the zone's records are, kServiceDnspod (the default)
  // or kServiceEdgeOne; as written otherwise, for CheckSettings to refuse.
  std::string Service = kServiceDnspod;
  // `zone_id`: EdgeOne's id of the zone ("zone-..."); empty when not set.
  std::string ZoneId;
  // `push` as written ("" when not set); the record's address comes from
  // routers' pushes (GET /nic/update) when "yes".
  std::string PushText;
  bool Push() const { return PushText == "yes"; }
  bool EdgeOne() const { return Service == kServiceEdgeOne; }
};

// The record's name as logs, the status line and events show it:
// "PREFIX.DOMAIN", followed by the section's line and remark in full-width
// parentheses where set: "home.example.org（电信）", "home.example.org（默认/wan2）".
std::string RecordName(const DomainConfig& entry);

// What identifies `entry`'s record (RecordKey): zone and name with ASCII
// letters folded, type, line and remark.
RecordKey KeyOf(const DomainConfig& entry);

// A name server `confirm_ns` names: a host name or an IP address (IPv6 in
// brackets), and a port.
struct NameServer {
  std::string host;  // without brackets
  int port = 53;
  bool operator==(const NameServer&) const = default;
};

struct Config {
  // "<id>,<token>"; empty when either part is missing.
  std::string LoginToken;
  // API 3.0's key pair (`secret_id`, `secret_key`); empty when not set.
  std::string SecretId;
  std::string SecretKey;
  // Which credential keys the file sets, of id, token, secret_id and
  // secret_key, in that order.
  std::vector<std::string> CredentialKeys;
  // Complete domain sections in order of first appearance.
  std::vector<DomainConfig> DomainList;
  // The echo services' URLs (`ip_url`), separated by white space; the
  // default when not set.
  std::string IpUrl = kDefaultIpUrl;
  bool IpUrlGiven = false;  // `ip_url` was written in the file
  // `ip_quorum`: how many echo services must answer the same address; 1
  // asks them in order until one answers.
  int IpQuorum = 1;
  // `ip_interface`: the network interface whose public IPv4 address is
  // published, instead of asking echo services; empty when not set.
  std::string IpInterface;
  // The same for IPv6 and "AAAA" records: `ip6_url`, `ip6_quorum`,
  // `ip6_interface`.
  std::string Ip6Url = kDefaultIp6Url;
  bool Ip6UrlGiven = false;
  int Ip6Quorum = 1;
  std::string Ip6Interface;
  // `ip_url_interface`, `ip6_url_interface`: the interface the echo
  // requests leave through; empty when not set.
  std::string IpUrlInterface;
  std::string Ip6UrlInterface;
  // The DNSPod API base URL (`api_url`) without trailing "/"; when not set,
  // the default of the API the credentials are for.
  std::string ApiUrl = kDefaultApiUrl;
  // `edgeone_url`: EdgeOne's API base URL without trailing "/".
  std::string EdgeOneUrl = kDefaultEdgeOneUrl;
  // `verify_minutes`: 0 (off), or the longest time in minutes (at least 5)
  // between passes that re-read every record although the address is
  // unchanged, to put right a record changed by hand.
  int VerifyMinutes = 0;
  // `on_change`: the absolute path of a program run for each change event;
  // empty when not set.
  std::string OnChange;
  // `webhook_url`: a URL posted each change event; `webhook_body`: the JSON
  // text posted instead of the default body. Empty when not set.
  std::string WebhookUrl;
  std::string WebhookBody;
  // `create_missing` of [common] as written ("" when not set; "yes" or "no").
  std::string CreateMissingText;
  // `confirm_ns`: after each update, confirm the new value at the zone's
  // authoritative name servers. "no" (the default), "yes" (the zone's NS
  // records), or the servers to ask, HOST[:PORT] separated by white space.
  std::string ConfirmNsText;
  bool ConfirmNs = false;
  std::vector<NameServer> ConfirmServers;  // with a list; empty for "yes"
  // `status_listen`: where the status server listens, "ADDRESS:PORT" (an
  // IPv6 address in brackets); empty when not set (no server).
  std::string StatusListen;
  // `status_token`: the bearer token every status request must carry;
  // empty when not set.
  std::string StatusToken;
  // `push_user` and `push_password`: the credentials a router's push
  // (GET /nic/update) must carry, by HTTP Basic authentication.
  std::string PushUser = "vorla";
  std::string PushPassword;
  // `status_cert` and `status_key`: PEM files with which the status server
  // speaks HTTPS; empty when not set (plain HTTP).
  std::string StatusCert;
  std::string StatusKey;

  // Why the file could not be read (the system's reason, e.g. "Permission
  // denied"); empty when it was read.
  std::string ReadProblem;

  // True when the credentials are API 3.0's.
  bool UsesApi3() const { return !SecretId.empty() || !SecretKey.empty(); }
  // True when a section's records are EdgeOne's.
  bool UsesEdgeOne() const;
  // True when there is nothing to do: no credentials or no records.
  bool Empty() const {
    return (LoginToken.empty() && (SecretId.empty() || SecretKey.empty())) || DomainList.empty();
  }
  // [common]'s source of IPv4 (`ipv6` false) or IPv6 addresses.
  SourceConfig CommonSource(bool ipv6) const;
  // The source `entry`'s record takes its address from: its own, else
  // [common]'s of its family.
  SourceConfig SourceFor(const DomainConfig& entry) const;
  // True when a section takes its address from pushes.
  bool UsesPush() const;
};

// Reads `confirm_ns`'s list: HOST[:PORT] separated by white space, HOST a
// name (letters, digits, "-", "_", "." and any text in UTF-8, which
// CheckSettings converts to A-labels) or an address (IPv6 within brackets),
// PORT from 1 to 65535. Errors say what is wrong, never the text.
std::pair<std::vector<NameServer>, Error> ParseNameServers(const std::string& text);

// A `status_listen` address: an IP address and a port.
struct ListenAddress {
  IpBytes ip{};
  int port = 0;
  bool Loopback() const;  // 127.0.0.0/8 or ::1
};

// Reads "ADDRESS:PORT": an IPv4 address, or an IPv6 one in brackets, and
// a port from 1 to 65535. The error says what is wrong, never the text.
std::pair<ListenAddress, Error> ParseListenAddress(const std::string& text);

// True when `a` and `b` reach DNSPod (and EdgeOne) with the same credentials
// at the same API URLs; a reload that changes them ends a pause (see
// ApiRules).
bool SameCredentials(const Config& a, const Config& b);

// Loads the configuration file at `path`. Never fails: an unreadable file
// gives a Config for which Empty() holds; incomplete parts are left out. A
// number that cannot be read is kept as -1 for CheckSettings to refuse.
Config GetIniConfig(const std::string& path);
// The configuration a loaded document holds (what GetIniConfig reads from
// the file's document).
Config ReadConfig(const cfgdoc::CfgDoc& doc);

// Why `config`, loaded from `path`, is Empty(), for the administrator:
// "cannot read PATH: REASON", "PATH: no id and token" or "PATH: no complete
// domain section"; empty when it is not Empty().
std::string EmptyReason(const std::string& path, const Config& config);

// Checks the credentials and the deployment settings of `config`: the keys
// of only one pair (id and token, or secret_id and secret_key), and of
// API 3.0's both; every URL of `ip_url` must be
// an absolute http:// or https:// URL; `ip_quorum` from 1 to their number;
// `ip_interface` a valid interface name, and not set together with
// `ip_url`; the same for `ip6_url`, `ip6_quorum` and `ip6_interface`; each
// domain section's `domain` and `prefix` UTF-8 text and `type` "A" or
// "AAAA"; `api_url` must be https://, or
// http:// for a loopback host only (the login token travels in the request
// body), and hold no user information, query or fragment, nor a path for
// API 3.0; `verify_minutes`
// must be 0 or from 5 to kMaxVerifyMinutes; `on_change` the absolute path
// of a regular file this process may execute; `webhook_url` an absolute
// http:// or https:// URL (its placeholders aside); `webhook_body` JSON, and
// only with `webhook_url`; `create_missing`, in [common] and in each domain
// section, "yes" or "no", and "yes" only with API 3.0's key; a section's
// `ip6_suffix` valid (ParseIp6Suffix) and only with `type = AAAA`;
// `confirm_ns` "yes", "no" or a list of HOST[:PORT] (ParseNameServers);
// `status_listen` an address and port (ParseListenAddress), with a
// `status_token` unless the address is loopback; `status_token` 16 to 256
// printable ASCII characters without spaces; a section's `service`
// "dnspod" or "edgeone", "edgeone" only with API 3.0's key, without
// `remark` (EdgeOne's records have none), and one service for every
// section of a domain; `zone_id` "zone-" and letters and digits, with
// `service = edgeone` only and one per domain; `edgeone_url` as `api_url`
// with API 3.0's key. The error names the key and what is wrong, never the
// value.
Error CheckSettings(const Config& config);

}  // namespace vorla

#endif  // VORLA_CONFIG_H_
