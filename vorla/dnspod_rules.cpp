// The pause after account refusals and the hourly request ceiling.
#include "vorla/dnspod_rules.h"

#include <algorithm>
#include <cstdint>

#include "vorla/utf8.h"

namespace vorla {

// Gates outgoing API requests and turns refusals into pauses. A client takes an epoch, asks Admit
// before each request and hands the decoded reply to Observe, which sets the pausedUntil_ that
// Admit then checks. Reply text passes through SanitizeForLog before it is kept for the notice and
// the status. One mutex guards the shared state, and pausedLocked expects its caller to hold it.
std::string SanitizeForLog(std::string_view text, size_t maxBytes) {
  std::string out;
  while (!text.empty()) {
    uint32_t cp = 0;
    size_t length = DecodeUtf8(text, &cp);
    std::string_view piece = length > 0 ? text.substr(0, length) : std::string_view("?");
    // An undecodable byte is consumed singly, so the loop ends and each such byte gives one "?".
    text.remove_prefix(length > 0 ? length : 1);
    if (length > 0 && (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))) continue;
    if (out.size() + piece.size() > maxBytes) break;
    out.append(piece);
  }
  return out;
}

ApiRules::ApiRules(Clock& clock) : clock_(clock) {}

bool ApiRules::pausedLocked(Clock::TimePoint now) const { return now < pausedUntil_; }

uint64_t ApiRules::Epoch() {
  std::lock_guard<std::mutex> lock(mu_);
  return epoch_;
}

void ApiRules::ChangeCredentials() {
  std::lock_guard<std::mutex> lock(mu_);
  ++epoch_;
  pausedUntil_ = Clock::TimePoint::min();
  nextPause_ = kFirstPause;
  notice_.reset();
}

Error ApiRules::Admit() {
  Clock::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  if (pausedLocked(now)) return Error("API paused");
  while (!sent_.empty() && now - sent_.front() >= std::chrono::hours(1)) sent_.pop_front();
  if (sent_.size() >= kMaxRequestsPerHour) return Error("API request ceiling reached");
  // Only admitted requests are counted, so refused ones do not prolong the ceiling.
  sent_.push_back(now);
  return Error();
}

bool ApiRules::Refusing() {
  Clock::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  if (pausedLocked(now)) return true;
  while (!sent_.empty() && now - sent_.front() >= std::chrono::hours(1)) sent_.pop_front();
  return sent_.size() >= kMaxRequestsPerHour;
}

void ApiRules::Observe(uint64_t epoch, ReplyKind kind, std::string_view code,
                       std::string_view message, std::string_view requestId,
                       std::string_view service) {
  std::lock_guard<std::mutex> lock(mu_);
  if (epoch != epoch_) return;  // made with credentials a reload has replaced
  if (kind == ReplyKind::kSuccess) {
    // Resets the doubling only; a pause already running still lasts to its end.
    nextPause_ = kFirstPause;
    return;
  }
  if (kind == ReplyKind::kOther) return;
  std::chrono::minutes length = nextPause_;
  // The length was taken before doubling: refusals in a row pause 5, 10, 20, 40, then 60 minutes,
  // as min cuts 80 to 60.
  nextPause_ = std::min(nextPause_ * 2, kLongestPause);
  pausedUntil_ = clock_.Now() + length;
  notice_ = PauseNotice{
      SanitizeForLog(code, 64),         SanitizeForLog(message),       length,
      kind == ReplyKind::kLoginRefused, SanitizeForLog(requestId, 64), std::string(service)};
  pauseCode_ = notice_->code;
  pauseLogin_ = notice_->login;
  pauseRequestId_ = notice_->requestId;
  pauseService_ = notice_->service;
}

bool ApiRules::Paused() {
  Clock::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  return pausedLocked(now);
}

PauseStatus ApiRules::Pause() {
  Clock::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  if (!pausedLocked(now)) return PauseStatus();
  return PauseStatus{pausedUntil_ - now, pauseCode_, pauseLogin_, pauseRequestId_, pauseService_};
}

std::optional<PauseNotice> ApiRules::TakeNotice() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<PauseNotice> notice = std::move(notice_);
  // A moved-from optional still holds a value, so without this the next call would return an
  // emptied notice.
  notice_.reset();
  return notice;
}

}  // namespace vorla
