// Where a pass learns one address family's public address: a list of echo
// services, asked in order until one answers (fallback) or until enough of
// them agree (agreement), or a local network interface.
//
// An AddressSource remembers what it has logged, so that a disagreement
// that repeats with the same answers, and an interface that stays without
// a public address, are logged once when they begin, not on every pass.
// Used by one pass at a time.
#ifndef VORLA_SOURCES_H_
#define VORLA_SOURCES_H_

#include <optional>
#include <string>
#include <vector>

#include "vorla/http.h"
#include "vorla/log.h"
#include "vorla/netlink.h"

namespace vorla {

struct SourceSettings {
  std::vector<std::string> urls;  // echo services, in the order written
  int quorum = 1;                 // answers needed for one address
  std::string interfaceName;      // when set, the address comes from it instead
  IpFamily family = IpFamily::kAny;
  // The interface choice shared with the main loop; null: each read chooses
  // anew.
  InterfaceChoice* interfaces = nullptr;
  // The interface the echo services are asked through; empty: as routed.
  std::string urlInterface = std::string();
  // UrlOrigin of each of `urls`, for LookupOutcome::from; made from them
  // when empty.
  std::vector<std::string> origins = {};
};

struct LookupOutcome {
  std::string ip;  // canonical text; empty when the lookup failed
  // A line to log, or empty; and its priority.
  std::string line;
  Priority priority = Priority::kWarning;
  // For the status line when the lookup failed: "echo services disagree",
  // "no public address on NAME", "address lookup failed".
  std::string problem;
  // Then why in more words, for /status, or empty: the first echo
  // service's failure, the interface's address the publishing rule refused.
  std::string reason = std::string();
  // Where the address came from: the answering echo service's origin
  // ("https://ip.example.net"; those that agreed, separated by spaces), or
  // "interface NAME".
  std::string from = std::string();
};

// "SCHEME://HOST[:PORT]" of `url`: no user information, path or query,
// which may hold secrets; "?" when it is not a URL.
std::string UrlOrigin(const std::string& url);

class AddressSource {
 public:
  // Fallback (quorum 1): the first service whose reply is an address of the
  // family; a service that fails in any way (in a list of several, an HTTP
  // status outside 200-299 too) is passed over. Agreement
  // (quorum N >= 2): the first N are asked at once, then as many more as
  // are still needed, until N answered the same address; otherwise the
  // lookup fails with the line "公网IP查询结果不一致：HOST=ANSWER，..." naming
  // every service's host and answer ("失败" for none). Interface: the
  // interface's public address of the family (see netlink.h), else the line
  // "网卡NAME没有公网IP" (and the reason names the rule that refused an
  // address of the family, if one did: vorla/reachable). In agreement, only a reply with a
  // status of 200-299 counts. An echo lookup that fails says why (the first
  // service's failure) in its reason; a
  // reason of this machine's (IsMachineFailure: no resolver configuration,
  // a resolver that fails, no CA bundle) is logged, "公网IP查询失败（ORIGIN）：
  // REASON", when it first appears or changes.
  LookupOutcome Lookup(HttpClient& http, const SourceSettings& settings);

 private:
  LookupOutcome echo(HttpClient& http, const SourceSettings& settings);
  LookupOutcome agreement(HttpClient& http, const SourceSettings& settings);
  LookupOutcome interface(const SourceSettings& settings);

  std::string lastDisagreement_;  // the last disagreement line logged
  std::string lastFailure_;       // this machine's failure last logged; empty: none
  bool reportedNoAddress_ = false;
};

// The URLs of an `ip_url`-style value: split at white space.
std::vector<std::string> SplitUrls(const std::string& text);

}  // namespace vorla

#endif  // VORLA_SOURCES_H_
