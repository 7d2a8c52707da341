// Where change events go: the user's program (`on_change`) and webhook
// (`webhook_url`, `webhook_body`), each through an EventQueue of its own, so
// that neither a slow program nor a slow webhook delays the other, a pass or
// a signal. A failed delivery is logged once per event, at warning priority;
// a webhook that fails in a way that may pass (see WebhookResult) is tried
// again after each of kWebhookRetries before that, later events waiting
// their turn.
#ifndef VORLA_NOTIFICATIONS_H_
#define VORLA_NOTIFICATIONS_H_

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "vorla/change_event.h"
#include "vorla/clock.h"
#include "vorla/config.h"
#include "vorla/event_queue.h"
#include "vorla/http.h"
#include "vorla/log.h"
#include "vorla/on_change.h"

namespace vorla {

// The waits before the webhook's second, third and fourth tries.
inline const std::vector<std::chrono::milliseconds> kWebhookRetries = {
    std::chrono::seconds(10), std::chrono::seconds(60), std::chrono::minutes(5)};
// How long a running program is given to end after SIGTERM when vorla stops.
inline constexpr std::chrono::seconds kProgramStopGrace{5};

// What one configuration asks for; empty fields ask for nothing.
struct NotifySettings {
  explicit NotifySettings(const Config& config)
      : program(config.OnChange), webhookUrl(config.WebhookUrl), webhookBody(config.WebhookBody) {}
  std::string program;
  std::string webhookUrl;
  std::string webhookBody;
};

class Notifications {
 public:
  // `http`, `log` and `clock` (the retries' waits) must outlive it;
  // `programLimit` is the program's limit.
  Notifications(HttpClient& http, Logger& log,
                std::chrono::milliseconds programLimit = kProgramLimit,
                Clock& clock = SystemClock(),
                std::vector<std::chrono::milliseconds> webhookRetries = kWebhookRetries);

  // Queues each event, in order, for the program and the webhook that
  // `settings` name. Safe from any thread; never waits for a delivery.
  void Dispatch(const std::vector<ChangeEvent>& events, const NotifySettings& settings);
  // Waits until every queued event was delivered or given up (for tests).
  void WaitIdle();

  // The process is ending: nothing more is delivered. A running program's
  // process group gets SIGTERM and `grace` to end, then SIGKILL; a webhook
  // under way (or waiting to try again) is abandoned. For each sink that
  // drops events or had a program running, one line at warning priority:
  // "事件通知中止（SINK），已丢弃N个未通知的事件", with "，已终止正在运行的程序"
  // after the parenthesis when a program was ended (whose own end is then
  // no failure line).
  void Shutdown(std::chrono::milliseconds grace = kProgramStopGrace);

 private:
  HttpClient& http_;
  Logger& log_;
  std::chrono::milliseconds programLimit_;
  std::vector<std::chrono::milliseconds> webhookRetries_;
  std::atomic<bool> stopping_{false};  // Shutdown began
  EventQueue program_;
  EventQueue webhook_;
};

}  // namespace vorla

#endif  // VORLA_NOTIFICATIONS_H_
