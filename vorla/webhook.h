// Posts a change event to the user's webhook (`webhook_url`, and
// `webhook_body` when set; see change_event.h for both renderings) with
// Content-Type: application/json, under the HTTP client's rules (verified
// TLS, proxies from the environment, the 10-second limit, redirects kept on
// the URL's origin). A reply with a 2xx status is delivery; its body is read
// up to kWebhookReplyBytes and ignored.
#ifndef VORLA_WEBHOOK_H_
#define VORLA_WEBHOOK_H_

#include <cstddef>
#include <string>

#include "vorla/change_event.h"
#include "vorla/http.h"

namespace vorla {

inline constexpr size_t kWebhookReplyBytes = 4096;

// Delivers `event`. Returns why it failed, as a log line's message naming
// the URL's host but never the URL (it may hold a key):
// "事件通知失败：HOST，REASON（...）", the parentheses holding
// Describe(event); empty when it was delivered.
std::string SendWebhook(HttpClient& http, const std::string& url, const std::string& bodyTemplate,
                        const ChangeEvent& event);

}  // namespace vorla

#endif  // VORLA_WEBHOOK_H_
