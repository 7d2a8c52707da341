// When passes start: on the 30-second grid of the timer, and when an
// interface's chosen address changes, spaced by a hold-down so that an
// address that flaps cannot spend DNSPod's hourly ceiling.
//
// The first change after a quiet period starts a pass at once. While
// changes keep coming, the passes they start are at least a hold-down apart;
// it doubles with each such pass from 1 second to 30 seconds, and falls back
// to none once the interface has been quiet for 2 minutes. A change that
// comes within the hold-down is remembered, and one pass starts when the
// hold-down ends, so the pass after the last change always reads the address
// the interface then has, at most 30 seconds after that change. Every pass
// counts, a tick's too: the hold-down runs from the last pass started.
//
// Not thread-safe (the pass worker keeps them under its lock); time comes
// from the caller.
#ifndef VORLA_TRIGGERS_H_
#define VORLA_TRIGGERS_H_

#include <chrono>
#include <optional>

#include "vorla/clock.h"
#include "vorla/schedule.h"

namespace vorla {

inline constexpr std::chrono::seconds kFirstHoldDown{1};
inline constexpr std::chrono::seconds kLongestHoldDown{30};
inline constexpr std::chrono::minutes kQuietInterface{2};
// Passes asked for from outside (SIGUSR1) are admitted at most this often.
inline constexpr std::chrono::seconds kRequestSpacing{10};

class PassTriggers {
 public:
  // Ticks at `start` + k * `period` for k >= 1.
  PassTriggers(Clock::TimePoint start, std::chrono::nanoseconds period);

  // Whether a pass is due at `now`: a tick, or the end of a hold-down with
  // a change waiting. True counts as a pass started at `now`.
  bool Due(Clock::TimePoint now);
  // The earliest time Due() can be true.
  Clock::TimePoint NextDue() const;
  // An interface's chosen address changed at `now`: true when a pass
  // starts at once (counted as started), false when it waits for the
  // hold-down.
  bool AddressChanged(Clock::TimePoint now);
  // A pass was asked for at `now` (SIGUSR1): refused (false) when the last
  // admitted request was less than kRequestSpacing ago, however many ask;
  // otherwise handled as AddressChanged, `*startsNow` saying whether the
  // pass starts at once (counted as started) or at the hold-down's end.
  // When refused, `*wait` (if given) is how long until one is admitted.
  bool UpdateRequested(Clock::TimePoint now, bool* startsNow,
                       Clock::TimePoint::duration* wait = nullptr);
  // A pass started at `now` for another reason (a reload).
  void PassStarted(Clock::TimePoint now);

 private:
  void started(Clock::TimePoint now, bool byChange);

  Ticker ticker_;
  std::optional<Clock::TimePoint> lastPass_;
  std::optional<Clock::TimePoint> lastChange_;
  std::optional<Clock::TimePoint> lastRequest_;  // the last admitted UpdateRequested
  Clock::TimePoint::duration holdDown_{};        // zero: a change starts a pass at once
  bool waiting_ = false;                         // a change came within the hold-down
};

}  // namespace vorla

#endif  // VORLA_TRIGGERS_H_
