// The door of routers' pushes (GET /nic/update, the dyndns2 protocol as
// docs/dyndns2.md lists it): who may push, who may not for a while, and
// what a request asks, with the protocol's answers to a whole request.
//
// Who: HTTP Basic authentication (RFC 7617) against `push_user` and
// `push_password`, compared in a time that does not depend on where they
// differ. A request without an Authorization field is challenged (401,
// WWW-Authenticate: Basic realm="vorla") and not counted; the right
// credentials always pass and clear their address's failures (a router
// may share its address with others: CGNAT, DS-Lite, an office's NAT);
// wrong or undecodable ones are "badauth", and kAbuseFailures of them from
// one address (an IPv6 client's /64) within kAbuseWindow make that
// address's wrong ones "abuse", unchecked, for kAbuseWindow from the last.
// The failures of at most kAbuseAddresses addresses are kept, those of the
// address that failed longest ago dropped first; one more costs the same
// however many failed before.
//
// What: `hostname`, up to kMaxPushNames names separated by commas (empty
// items ignored), each a host name of at least two labels in UTF-8 or
// A-labels; none or a malformed one is "notfqdn", more "numhost". `myip`
// (and `myipv6`): an IPv4 address, an IPv6 address, or both separated by a
// comma, empty items ignored; none, a malformed one, two of one family or
// one vorla may not publish (vorla/reachable, IPv6's documentation blocks
// refused) is 400 with one line saying so.
//
// Safe for concurrent use; time comes from the clock.
#ifndef VORLA_PUSH_GATE_H_
#define VORLA_PUSH_GATE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorla/clock.h"
#include "vorla/status_server.h"

namespace vorla {

inline constexpr size_t kMaxPushNames = 20;
inline constexpr size_t kAbuseFailures = 5;
inline constexpr std::chrono::minutes kAbuseWindow{10};
inline constexpr size_t kAbuseAddresses = 4096;

// What one push asks: the names in the order sent, and the addresses.
struct PushQuery {
  std::vector<std::string> names;
  std::string v4, v6;   // canonical text; empty when not sent
  std::string refused;  // why an address sent may not be published; empty: none was refused
};

// The query `hostname`, `myip` and `myipv6` give (nullptr: the argument
// was not sent), or the answer to the request when they give none.
std::pair<PushQuery, std::optional<StatusReply>> ParsePushQuery(const char* hostname,
                                                                const char* myip,
                                                                const char* myipv6);

// The protocol's answer to a whole request, as a reply: 200, text/plain,
// `word` and a line's end.
StatusReply PushWord(const std::string& word);

class PushGate {
 public:
  explicit PushGate(Clock& clock);

  // The credentials from now on (start-up, reload).
  void Configure(const std::string& user, const std::string& password);
  // The answer to a request from `client` (an address's bytes, as the
  // status server gives it) carrying `authorization` (`present`: whether
  // the field was sent), or nullopt when it may push.
  std::optional<StatusReply> Admit(const std::string& client, const std::string& authorization,
                                   bool present);

 private:
  // Times in whole seconds since the gate was made: the window is minutes,
  // and 4,096 addresses' failures are to stay small.
  using Seconds = uint32_t;
  // One address's failures: the recent ones (fewer than kAbuseFailures),
  // the bar's end, the last, and its place in order_.
  struct Failures {
    std::array<Seconds, kAbuseFailures - 1> times{};
    uint8_t count = 0;
    Seconds barredUntil = 0;
    Seconds last = 0;
    std::list<const std::string*>::iterator place;
  };
  void forget(std::map<std::string, Failures>::iterator entry);  // under mu_

  Clock& clock_;
  const Clock::TimePoint start_;
  std::mutex mu_;
  std::string user_, password_;               // guarded by mu_
  std::map<std::string, Failures> failures_;  // guarded by mu_; by ClientGroup
  // Guarded by mu_: failures_'s keys, by last failure, oldest first.
  std::list<const std::string*> order_;
};

}  // namespace vorla

#endif  // VORLA_PUSH_GATE_H_
