// Change events to the program and the webhook.
#include "vorla/notifications.h"

#include "vorla/webhook.h"

namespace vorla {

Notifications::Notifications(HttpClient& http, Logger& log, std::chrono::milliseconds programLimit)
    : http_(http),
      log_(log),
      programLimit_(programLimit),
      program_("on_change", log),
      webhook_("webhook", log) {}

void Notifications::Dispatch(const std::vector<ChangeEvent>& events,
                             const NotifySettings& settings) {
  for (const ChangeEvent& event : events) {
    if (!settings.program.empty()) {
      program_.Push(event, [this, program = settings.program, event] {
        std::string failure = RunOnChange(program, event, programLimit_);
        if (!failure.empty()) log_.Print(failure + "\n", Priority::kWarning);
      });
    }
    if (!settings.webhookUrl.empty()) {
      webhook_.Push(event, [this, url = settings.webhookUrl, body = settings.webhookBody, event] {
        std::string failure = SendWebhook(http_, url, body, event);
        if (!failure.empty()) log_.Print(failure + "\n", Priority::kWarning);
      });
    }
  }
}

void Notifications::WaitIdle() {
  program_.WaitIdle();
  webhook_.WaitIdle();
}

}  // namespace vorla
