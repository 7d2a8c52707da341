// Where change events go: the user's program (`on_change`) and webhook
// (`webhook_url`, `webhook_body`), each through an EventQueue of its own, so
// that neither a slow program nor a slow webhook delays the other, a pass or
// a signal. A failed delivery is logged once per event, at warning priority.
#ifndef VORLA_NOTIFICATIONS_H_
#define VORLA_NOTIFICATIONS_H_

#include <chrono>
#include <string>
#include <vector>

#include "vorla/change_event.h"
#include "vorla/config.h"
#include "vorla/event_queue.h"
#include "vorla/http.h"
#include "vorla/log.h"
#include "vorla/on_change.h"

namespace vorla {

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
  // `http` and `log` must outlive it; `programLimit` is the program's limit.
  Notifications(HttpClient& http, Logger& log,
                std::chrono::milliseconds programLimit = kProgramLimit);

  // Queues each event, in order, for the program and the webhook that
  // `settings` name. Safe from any thread; never waits for a delivery.
  void Dispatch(const std::vector<ChangeEvent>& events, const NotifySettings& settings);
  // Waits until every queued event was delivered or given up (for tests).
  void WaitIdle();

 private:
  HttpClient& http_;
  Logger& log_;
  std::chrono::milliseconds programLimit_;
  EventQueue program_;
  EventQueue webhook_;
};

}  // namespace vorla

#endif  // VORLA_NOTIFICATIONS_H_
