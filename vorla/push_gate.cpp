// Routers' pushes: authentication, the abuse bar, the query.
#include "vorla/push_gate.h"

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>

#include "vorla/address.h"
#include "vorla/idna.h"
#include "vorla/reachable.h"

namespace vorla {
namespace {

StatusReply badRequest(const std::string& why) { return StatusReply{400, why + "\n"}; }

// The items of a comma-separated list, empty ones left out.
std::vector<std::string> items(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::string all(text);
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    std::string item = all.substr(start, comma - start);
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

// A name vorla could hold a record of: its A-labels exist and it has at
// least two labels, none empty.
bool hostName(const std::string& name) {
  std::string alabels = ToALabels(name).first;
  if (alabels.empty() || alabels.size() > 253) return false;
  if (alabels.find('.') == std::string::npos) return false;
  if (alabels.front() == '.' || alabels.find("..") != std::string::npos) return false;
  return std::all_of(alabels.begin(), alabels.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// The decoded credentials of "Basic BASE64" (the scheme in any case), or
// nullopt when the field says something else or does not decode.
std::optional<std::string> basicCredentials(const std::string& authorization) {
  if (authorization.size() < 6 || ::strncasecmp(authorization.c_str(), "basic ", 6) != 0) {
    return std::nullopt;
  }
  size_t start = authorization.find_first_not_of(' ', 6);
  if (start == std::string::npos) return std::nullopt;
  std::string encoded = authorization.substr(start);
  while (!encoded.empty() && encoded.back() == ' ') encoded.pop_back();
  if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 2048) return std::nullopt;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  // The block's padding decodes to zero bytes that are not the text's.
  size_t padding = encoded.size() - encoded.find_last_not_of('=') - 1;
  if (padding > 2) return std::nullopt;
  decoded.resize(static_cast<size_t>(n) - padding);
  return decoded;
}

// Equal, in a time that depends only on the length of `sent` (the
// client's): every byte of it is compared, wherever the texts differ.
bool sameText(const std::string& sent, const std::string& expected) {
  if (expected.empty()) return false;
  unsigned char diff = sent.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < sent.size(); ++i) {
    diff |= static_cast<unsigned char>(sent[i] ^ expected[i % expected.size()]);
  }
  return diff == 0;
}

}  // namespace

StatusReply PushWord(const std::string& word) { return StatusReply{200, word + "\n"}; }

std::pair<PushQuery, std::optional<StatusReply>> ParsePushQuery(const char* hostname,
                                                                const char* myip,
                                                                const char* myipv6) {
  PushQuery query;
  query.names = items(hostname);
  if (query.names.empty()) return {query, PushWord("notfqdn")};
  if (query.names.size() > kMaxPushNames) return {query, PushWord("numhost")};
  for (const std::string& name : query.names) {
    if (!hostName(name)) return {query, PushWord("notfqdn")};
  }
  std::vector<std::string> addresses = items(myip);
  for (std::string& more : items(myipv6)) addresses.push_back(std::move(more));
  if (addresses.empty()) return {query, badRequest("myip is missing: send the address to publish")};
  for (const std::string& text : addresses) {
    std::optional<IpBytes> ip = ParseIp(text);
    if (!ip) return {query, badRequest("myip: not an IPv4 or IPv6 address")};
    const bool v4 = IsIpv4(*ip);
    std::string& slot = v4 ? query.v4 : query.v6;
    if (!slot.empty()) return {query, badRequest("myip: two addresses of one family")};
    if (std::optional<std::string> block = UnreachableBlock(*ip, Documentation::kIpv4Taken)) {
      query.refused = UnreachableReason(*ip, *block);
      return {query, badRequest("myip: not a public address: " + query.refused)};
    }
    slot = FormatIp(*ip);
  }
  return {query, std::nullopt};
}

PushGate::PushGate(Clock& clock) : clock_(clock), start_(clock.Now()) {}

void PushGate::Configure(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(mu_);
  user_ = user;
  password_ = password;
}

std::optional<StatusReply> PushGate::Admit(const std::string& client,
                                           const std::string& authorization, bool present) {
  if (!present) {
    StatusReply challenge{401, "badauth\n"};
    challenge.challenge = "Basic realm=\"vorla\"";
    return challenge;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - start_);
  const Seconds now = static_cast<Seconds>(std::max<int64_t>(elapsed.count(), 0));
  const Seconds window = static_cast<Seconds>(std::chrono::seconds(kAbuseWindow).count());
  const std::string group = ClientGroup(client);
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<std::string> credentials = basicCredentials(authorization);
  auto found = failures_.find(group);
  if (credentials && !password_.empty() && sameText(*credentials, user_ + ":" + password_)) {
    // The right credentials always pass, and clear what that address did.
    if (found != failures_.end()) forget(found);
    return std::nullopt;
  }
  // Entries past the window go first, the oldest first: each costs nothing
  // more once it is gone, and the table never outgrows kAbuseAddresses.
  while (!order_.empty()) {
    auto oldest = failures_.find(*order_.front());
    if (oldest == found || now < oldest->second.last + window) break;
    forget(oldest);
  }
  if (found == failures_.end()) {
    if (failures_.size() >= kAbuseAddresses) forget(failures_.find(*order_.front()));
    found = failures_.emplace(group, Failures{}).first;
    order_.push_back(&found->first);
    found->second.place = std::prev(order_.end());
  } else {
    order_.splice(order_.end(), order_, found->second.place);
  }
  Failures& failed = found->second;
  failed.last = now;
  if (now < failed.barredUntil) return PushWord("abuse");
  // The recent failures, oldest first; those past the window dropped.
  auto recent = failed.times.begin(), end = recent + failed.count;
  end = std::remove_if(recent, end, [&](Seconds t) { return now - t >= window; });
  failed.count = static_cast<uint8_t>(end - recent);
  if (failed.count + 1u >= kAbuseFailures) {
    failed.barredUntil = now + window;
    failed.count = 0;
  } else {
    failed.times[failed.count++] = now;
  }
  return PushWord("badauth");
}

void PushGate::forget(std::map<std::string, Failures>::iterator entry) {
  order_.erase(entry->second.place);
  failures_.erase(entry);
}

}  // namespace vorla
