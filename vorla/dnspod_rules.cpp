// The pause after account refusals and the hourly request ceiling.
#include "vorla/dnspod_rules.h"

#include <algorithm>
#include <cstdint>

namespace vorla {

std::string SanitizeForLog(std::string_view text, size_t maxBytes) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    uint32_t cp = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if (valid && ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                  (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      valid = false;
    }
    if (!valid) length = 1;
    std::string_view piece = valid ? text.substr(i, length) : std::string_view("?");
    i += length;
    if (valid && (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))) continue;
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
  sent_.push_back(now);
  return Error();
}

void ApiRules::Observe(uint64_t epoch, ReplyKind kind, std::string_view code,
                       std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  if (epoch != epoch_) return;  // made with credentials a reload has replaced
  if (kind == ReplyKind::kSuccess) {
    nextPause_ = kFirstPause;
    return;
  }
  if (kind == ReplyKind::kOther) return;
  std::chrono::minutes length = nextPause_;
  nextPause_ = std::min(nextPause_ * 2, kLongestPause);
  pausedUntil_ = clock_.Now() + length;
  notice_ = PauseNotice{SanitizeForLog(code, 64), SanitizeForLog(message), length,
                        kind == ReplyKind::kLoginRefused};
  pauseCode_ = notice_->code;
  pauseLogin_ = notice_->login;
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
  return PauseStatus{pausedUntil_ - now, pauseCode_, pauseLogin_};
}

std::optional<PauseNotice> ApiRules::TakeNotice() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<PauseNotice> notice = std::move(notice_);
  notice_.reset();
  return notice;
}

}  // namespace vorla
