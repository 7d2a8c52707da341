// Change events to the program and the webhook.
#include "vorla/notifications.h"

#include <signal.h>

#include "vorla/children.h"
#include "vorla/webhook.h"

namespace vorla {

// Turns each change event into up to two jobs, one that runs the configured program and one that
// calls the webhook. Dispatch queues the jobs, and they use this object's members when they run.
// Shutdown raises stopping_, which the program jobs read, before it abandons the queues and
// signals a running child.
Notifications::Notifications(HttpClient& http, Logger& log, std::chrono::milliseconds programLimit,
                             Clock& clock, std::vector<std::chrono::milliseconds> webhookRetries)
    : http_(http),
      log_(log),
      programLimit_(programLimit),
      webhookRetries_(std::move(webhookRetries)),
      program_("on_change", log, clock),
      webhook_("webhook", log, clock) {}

void Notifications::Dispatch(const std::vector<ChangeEvent>& events,
                             const NotifySettings& settings) {
  for (const ChangeEvent& event : events) {
    if (!settings.program.empty()) {
      // The job holds its own copies of the program and event, since it can run after Dispatch has
      // returned.
      program_.Push(event, [this, program = settings.program, event](const EventQueue::Wait&) {
        std::string failure = RunOnChange(program, event, programLimit_);
        // A program ended by Shutdown did nothing wrong: its line says so.
        if (!failure.empty() && !stopping_) log_.Print(failure + "\n", Priority::kWarning);
      });
    }
    if (!settings.webhookUrl.empty()) {
      webhook_.Push(event, [this, url = settings.webhookUrl, body = settings.webhookBody,
                            event](const EventQueue::Wait& wait) {
        for (size_t tries = 1;; ++tries) {
          WebhookResult result = SendWebhook(http_, url, body, event);
          if (result.failure.empty()) return;
          // With three waits, tries 1 to 3 may be repeated after waits 0 to 2; a failed try 4 is
          // final.
          bool again = result.transient && tries <= webhookRetries_.size();
          if (!again) {
            if (tries > 1)
              result.failure.insert(result.failure.rfind("（"),
                                    "，已尝试" + std::to_string(tries) + "次");
            log_.Print(result.failure + "\n", Priority::kWarning);
            return;
          }
          if (!wait(webhookRetries_[tries - 1])) return;  // abandoned: vorla stops
        }
      });
    }
  }
}

void Notifications::WaitIdle() {
  program_.WaitIdle();
  webhook_.WaitIdle();
}

void Notifications::Shutdown(std::chrono::milliseconds grace) {
  // Set before any signal goes out, so that the job of a program killed here finds it and logs no
  // failure.
  stopping_ = true;
  EventQueue::Abandoned program = program_.Abandon();
  EventQueue::Abandoned webhook = webhook_.Abandon();
  if (program.running) {
    Children::Process().SignalAll(SIGTERM);
    if (!program_.WaitIdleUntil(std::chrono::steady_clock::now() + grace)) {
      Children::Process().SignalAll(SIGKILL);
      // Bounded, so the two waits together last at most `grace` plus one second.
      program_.WaitIdleUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
  }
  auto dropped = [&](const char* sink, bool ended, size_t n) {
    if (!ended && n == 0) return;
    std::string line = std::string("事件通知中止（") + sink + "）";
    if (ended) line += "，已终止正在运行的程序";
    if (n > 0) line += "，已丢弃" + std::to_string(n) + "个未通知的事件";
    log_.Print(line + "\n", Priority::kWarning);
  };
  dropped("on_change", program.running, program.waiting);
  // An interrupted webhook counts as dropped: two waiting and one running give 3.
  dropped("webhook", false, webhook.waiting + (webhook.running ? 1 : 0));
}

}  // namespace vorla
