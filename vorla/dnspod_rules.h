// DNSPod's rules for API clients, kept by the record clients of both APIs:
// after a reply that refuses the credentials, the account or the rate, no
// request is sent for a pause (5 minutes, doubling on each consecutive
// refusal up to 1 hour; the first successful reply resets it), and never
// more than 1,800 requests are sent in any hour. DNSPod blocks an account's
// API login for an hour after more than 30 failed logins within 5 minutes,
// and users report a ceiling of about 3,600 requests an hour.
//
// The rules outlive the clients: a reload makes new clients that share
// them. Each client belongs to one epoch of credentials; a reload that
// changes the credentials starts a new epoch and ends the pause, and from
// then on replies to requests made with the earlier credentials never
// start, extend or reset a pause.
#ifndef VORLA_DNSPOD_RULES_H_
#define VORLA_DNSPOD_RULES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Outside text made safe for one log line: control characters (C0, DEL,
// C1) dropped, bytes that are not UTF-8 replaced by "?", and cut at a
// character boundary to at most `maxBytes` bytes.
std::string SanitizeForLog(std::string_view text, size_t maxBytes = 120);

// What a decoded reply means for the rules; the client that speaks the API
// tells them.
enum class ReplyKind {
  kSuccess,       // the request was accepted
  kLoginRefused,  // the credentials were refused: pause
  kRefused,       // the account or the request rate was refused: pause
  kOther,         // any other failure, one record's: no effect
};

// A pause that a refusal started.
struct PauseNotice {
  std::string code;     // sanitised
  std::string message;  // DNSPod's, sanitised
  std::chrono::minutes length;
  bool login = false;     // the credentials were refused
  std::string requestId;  // API 3.0's RequestId of the refused request, sanitised; may be empty
  std::string service = "DNSPod";  // who refused: "DNSPod" or "EdgeOne"
};

// A running pause, for the status line.
struct PauseStatus {
  Clock::TimePoint::duration left{};  // zero when none runs
  std::string code;
  bool login = false;
  std::string requestId;
  std::string service = "DNSPod";  // who refused
};

// Safe for concurrent use.
class ApiRules {
 public:
  explicit ApiRules(Clock& clock);

  // The current epoch of credentials; a client takes it when it is made.
  uint64_t Epoch();
  // The credentials changed: a new epoch, and a running pause ends with its
  // doubling.
  void ChangeCredentials();

  // Asked before each request. No error: send it (it is counted). Errors:
  // "API paused" during a pause, "API request ceiling reached" when 1,800
  // requests were sent in the past hour.
  Error Admit();
  // Told each decoded reply's kind, code, message and (API 3.0) RequestId
  // by a client of `epoch` speaking to `service` ("DNSPod", "EdgeOne"); a
  // reply of an earlier epoch is ignored.
  void Observe(uint64_t epoch, ReplyKind kind, std::string_view code, std::string_view message,
               std::string_view requestId = {}, std::string_view service = "DNSPod");

  bool Paused();
  // Whether Admit would refuse a request now: a pause, or the ceiling.
  bool Refusing();
  PauseStatus Pause();
  // The pause that started since the last call, if any.
  std::optional<PauseNotice> TakeNotice();

 private:
  bool pausedLocked(Clock::TimePoint now) const;

  Clock& clock_;
  std::mutex mu_;
  std::deque<Clock::TimePoint> sent_;  // guarded by mu_; the past hour's requests
  uint64_t epoch_ = 0;                 // guarded by mu_
  Clock::TimePoint pausedUntil_ = Clock::TimePoint::min();  // guarded by mu_
  std::chrono::minutes nextPause_{kFirstPause};             // guarded by mu_
  std::optional<PauseNotice> notice_;                       // guarded by mu_
  std::string pauseCode_;                                   // guarded by mu_
  bool pauseLogin_ = false;                                 // guarded by mu_
  std::string pauseRequestId_;                              // guarded by mu_
  std::string pauseService_ = "DNSPod";                     // guarded by mu_
};

}  // namespace vorla

#endif  // VORLA_DNSPOD_RULES_H_
