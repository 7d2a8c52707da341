// The webhook's POST.
#include "vorla/webhook.h"

#include "vorla/dnspod_rules.h"
#include "vorla/url.h"

namespace vorla {

std::string SendWebhook(HttpClient& http, const std::string& url, const std::string& bodyTemplate,
                        const ChangeEvent& event) {
  std::string target = WebhookUrl(url, event);
  std::optional<UrlParts> parts = ParseUrl(target);
  std::string host = parts ? parts->host : std::string("?");
  auto failure = [&](const std::string& reason) {
    return "事件通知失败：" + host + "，" + SanitizeForLog(reason) + "（" + Describe(event) + "）";
  };
  auto [body, bodyErr] = WebhookBody(bodyTemplate, event);
  if (bodyErr) return failure(bodyErr.message());
  auto [reply, err] =
      http.PostRequest(target, {"Content-Type: application/json"}, body, kWebhookReplyBytes);
  // The client's messages name a refused redirect's host at most, never
  // the URL's path or query.
  if (err) return failure(err.message());
  if (reply.status < 200 || reply.status > 299) {
    return failure("HTTP status " + std::to_string(reply.status));
  }
  return std::string();
}

}  // namespace vorla
