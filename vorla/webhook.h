// Posts a change event to the user's webhook (`webhook_url`, and
// `webhook_body` when set; see change_event.h for both renderings) with
// Content-Type: application/json, under the HTTP client's rules (verified
// TLS, proxies from the environment, the 10-second limit, 307 and 308
// redirects kept on the URL's origin). A reply with a 2xx status is
// delivery; its body is read up to kWebhookReplyBytes and ignored.
#ifndef VORLA_WEBHOOK_H_
#define VORLA_WEBHOOK_H_

#include <cstddef>
#include <string>

#include "vorla/change_event.h"
#include "vorla/http.h"

namespace vorla {

inline constexpr size_t kWebhookReplyBytes = 4096;

// What one attempt came to.
struct WebhookResult {
  // Why it failed, as a log line's message naming the URL's host but never
  // the URL (it may hold a key): "事件通知失败：HOST，REASON（...）", the
  // parentheses holding Describe(event); empty when it was delivered.
  std::string failure;
  // The failure may pass: no connection, a time-out or another failed
  // exchange, HTTP 429 or 5xx. Not so for any other status (a 301, 302 or
  // 303 included: the webhook moved, and a POST repeated as a GET would
  // deliver nothing), a refused redirect or a body template that fails.
  bool transient = false;
};

// Delivers `event` once.
WebhookResult SendWebhook(HttpClient& http, const std::string& url, const std::string& bodyTemplate,
                          const ChangeEvent& event);

}  // namespace vorla

#endif  // VORLA_WEBHOOK_H_
