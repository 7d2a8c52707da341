// DNSPod's rules for API clients, kept by the record client: after a reply
// that refuses the account or the rate, no request is sent for a pause
// (5 minutes, doubling on each consecutive refusal up to 1 hour; the first
// successful reply resets it), and never more than 1,800 requests are sent
// in any hour. DNSPod blocks an account's API login for an hour after more
// than 30 failed logins within 5 minutes, and users report a ceiling of
// about 3,600 requests an hour.
#ifndef VORLA_DNSPOD_RULES_H_
#define VORLA_DNSPOD_RULES_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorla/clock.h"
#include "vorla/error.h"

namespace vorla {

inline constexpr std::chrono::minutes kFirstPause{5};
inline constexpr std::chrono::minutes kLongestPause{60};
inline constexpr size_t kMaxRequestsPerHour = 1800;

// True for a status code that refuses the account or the request rate
// rather than one record: -1 login failed, -2 API usage over its limit, -8
// too many failed logins, 83 account locked, 85 login from an unusual place
// refused, -99 API paused, 98 caller's address refused.
bool IsAccountRefusal(std::string_view code);

// Outside text made safe for one log line: control characters (C0, DEL,
// C1) dropped, bytes that are not UTF-8 replaced by "?", and cut at a
// character boundary to at most `maxBytes` bytes.
std::string SanitizeForLog(std::string_view text, size_t maxBytes = 120);

// A pause that a refusal started.
struct PauseNotice {
  std::string code;
  std::string message;  // DNSPod's, sanitised
  std::chrono::minutes length;
};

// Safe for concurrent use.
class ApiRules {
 public:
  explicit ApiRules(Clock& clock);

  // Asked before each request. No error: send it (it is counted). Errors:
  // "API paused" during a pause, "API request ceiling reached" when 1,800
  // requests were sent in the past hour.
  Error Admit();
  // Told the status of each reply that decoded.
  void Observe(std::string_view code, std::string_view message);

  bool Paused();
  // The time left of the running pause (zero when none), and the code that
  // started it.
  Clock::TimePoint::duration PauseLeft();
  std::string PauseCode();
  // The pause that started since the last call, if any.
  std::optional<PauseNotice> TakeNotice();
  // Ends a running pause and its doubling (the user changed the token).
  void EndPause();

 private:
  bool pausedLocked(Clock::TimePoint now) const;

  Clock& clock_;
  std::mutex mu_;
  std::deque<Clock::TimePoint> sent_;  // guarded by mu_; the past hour's requests
  Clock::TimePoint pausedUntil_ = Clock::TimePoint::min();  // guarded by mu_
  std::chrono::minutes nextPause_{kFirstPause};             // guarded by mu_
  std::optional<PauseNotice> notice_;                       // guarded by mu_
  std::string pauseCode_;                                   // guarded by mu_
};

}  // namespace vorla

#endif  // VORLA_DNSPOD_RULES_H_
