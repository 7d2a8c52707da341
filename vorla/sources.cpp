// Echo lists with fallback and agreement, and the interface source.
#include "vorla/sources.h"

#include <algorithm>
#include <map>

#include "vorla/dnspod_rules.h"
#include "vorla/url.h"

namespace vorla {

// Runs of whitespace count as one separator and the ends are trimmed, so blank text gives an empty
// list and no entry is ever empty.
std::vector<std::string> SplitUrls(const std::string& text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::vector<std::string> urls;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) urls.push_back(text.substr(start, i - start));
  }
  return urls;
}

// Leaves out the path and query, so what they carry does not reach the text built from this. A
// port appears only if the URL wrote it, even when it is the scheme's default.
std::string UrlOrigin(const std::string& url) {
  std::optional<UrlParts> parts = ParseUrl(url);
  if (!parts) return "?";
  std::string origin = parts->scheme + "://" + parts->host;
  if (parts->portWritten) origin += ":" + std::to_string(parts->port);
  return origin;
}

// An interface name wins over any URLs and quorum. A quorum of 0 or 1 means the first service that
// answers is believed.
LookupOutcome AddressSource::Lookup(HttpClient& http, const SourceSettings& settings) {
  if (!settings.interfaceName.empty()) return interface(settings);
  if (settings.quorum >= 2) return agreement(http, settings);
  return echo(http, settings);
}

LookupOutcome AddressSource::echo(HttpClient& http, const SourceSettings& settings) {
  LookupOutcome out;
  // In a list, an error status passes the source over; one service alone
  // is read whatever its status, as it always was.
  bool requireOk = settings.urls.size() > 1;
  std::string reason, origin;  // the first service's failure
  bool machine = false;        // this machine's (IsMachineFailure)
  for (size_t i = 0; i < settings.urls.size(); ++i) {
    const std::string& url = settings.urls[i];
    auto [ip, err] =
        http.GetPublicNetworkIp(url, settings.family, requireOk, settings.urlInterface);
    if (!err) {
      lastFailure_.clear();
      out.ip = ip;
      // `origins` runs parallel to `urls` but may be shorter; past its end the origin is worked
      // out from the URL.
      out.from = i < settings.origins.size() ? settings.origins[i] : UrlOrigin(url);
      return out;
    }
    // Only the first service's failure is kept for the report, though later ones may have failed
    // for other reasons.
    if (i == 0) {
      reason = SanitizeForLog(err.message(), 200);
      origin = i < settings.origins.size() ? settings.origins[i] : UrlOrigin(url);
      machine = IsMachineFailure(err);
    }
  }
  out.problem = "address lookup failed";
  out.reason = reason;
  // This machine's reasons are logged when one first appears, and again
  // when it changes; an echo service's failure is not (the next pass asks
  // again).
  if (!machine) reason.clear();
  if (reason != lastFailure_ && !reason.empty()) {
    out.line = "公网IP查询失败（" + origin + "）：" + reason + "\n";
  }
  lastFailure_ = reason;
  return out;
}

// Asks in rounds and stops at the first address with `quorum` votes. With a quorum of 2 and three
// URLs, two are asked first; if they answer differently, `best` is 1 and the third is asked alone
// to settle it.
LookupOutcome AddressSource::agreement(HttpClient& http, const SourceSettings& settings) {
  const std::vector<std::string>& urls = settings.urls;
  std::vector<std::string> answers(urls.size());  // empty: failed or not asked
  std::map<std::string, int> votes;
  size_t asked = 0;
  int best = 0;
  LookupOutcome out;
  while (asked < urls.size()) {
    // At least this many more answers are needed for any address to win.
    size_t batch = std::min(urls.size() - asked, static_cast<size_t>(settings.quorum - best));
    std::vector<std::string> round(urls.begin() + static_cast<long>(asked),
                                   urls.begin() + static_cast<long>(asked + batch));
    std::vector<std::pair<std::string, Error>> replies =
        http.GetPublicNetworkIps(round, settings.family, /*requireOk=*/true, settings.urlInterface);
    for (size_t i = 0; i < batch; ++i) {
      // A failed reply casts no vote and keeps its answer empty, which the disagreement line later
      // shows as a failure.
      if (replies[i].second) continue;
      answers[asked + i] = replies[i].first;
      int count = ++votes[replies[i].first];
      if (count > best) best = count;
      // At most one address can get here in a round: the batch is no larger than quorum - best, so
      // winning takes every reply in it.
      if (count >= settings.quorum) out.ip = replies[i].first;
    }
    asked += batch;
    if (!out.ip.empty()) {
      for (size_t i = 0; i < asked; ++i) {
        // Services not asked have empty answers and never match, so `from` names just those that
        // gave the winning address.
        if (answers[i] != out.ip) continue;
        if (!out.from.empty()) out.from += " ";
        out.from += i < settings.origins.size() ? settings.origins[i] : UrlOrigin(urls[i]);
      }
      // Forgetting the old line means that the same disagreement is logged again if it comes back
      // after an agreement.
      lastDisagreement_.clear();
      return out;
    }
  }
  std::string line = "公网IP查询结果不一致：";
  for (size_t i = 0; i < urls.size(); ++i) {
    std::optional<UrlParts> parts = ParseUrl(urls[i]);
    if (i > 0) line += "，";
    line += (parts ? parts->host : std::string("?")) + "=" +
            (answers[i].empty() ? std::string("失败") : answers[i]);
  }
  // The line follows the order of the URLs, so equal answers give equal text and a lasting
  // disagreement is logged once, until an answer changes.
  if (line != lastDisagreement_) {
    out.line = line + "\n";
    lastDisagreement_ = line;
  }
  out.problem = "echo services disagree";
  return out;
}

LookupOutcome AddressSource::interface(const SourceSettings& settings) {
  LookupOutcome out;
  // Any family other than kIpv6 reads IPv4.
  bool ipv4 = settings.family != IpFamily::kIpv6;
  std::string refused;
  if (settings.interfaces != nullptr) {
    out.ip = settings.interfaces->Read(settings.interfaceName, ipv4, &refused);
  } else {
    // A throwaway choice, so nothing it learns carries over to the next lookup.
    InterfaceChoice unshared;
    out.ip = unshared.Read(settings.interfaceName, ipv4, &refused);
  }
  if (!out.ip.empty()) {
    reportedNoAddress_ = false;
    out.from = "interface " + settings.interfaceName;
    return out;
  }
  // The log line appears once per outage, and finding an address rearms it. The problem and reason
  // below are returned on every failed lookup.
  if (!reportedNoAddress_) {
    out.line = "网卡" + settings.interfaceName + "没有公网IP\n";
    reportedNoAddress_ = true;
  }
  out.problem = "no public address on " + settings.interfaceName;
  out.reason = refused;
  return out;
}

}  // namespace vorla
