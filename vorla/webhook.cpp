// The webhook's POST.
#include "vorla/webhook.h"

#include "vorla/dnspod_rules.h"
#include "vorla/url.h"

namespace vorla {

WebhookResult SendWebhook(HttpClient& http, const std::string& url, const std::string& bodyTemplate,
                          const ChangeEvent& event) {
  std::string target = WebhookUrl(url, event);
  std::optional<UrlParts> parts = ParseUrl(target);
  // A target that does not parse is still posted; the "?" only fills the host's place in failure
  // messages.
  std::string host = parts ? parts->host : std::string("?");
  auto failure = [&](const std::string& reason, bool transient) {
    return WebhookResult{
        "事件通知失败：" + host + "，" + SanitizeForLog(reason) + "（" + Describe(event) + "）",
        transient};
  };
  // The body is rendered before the request, so a template error sends nothing and is final.
  auto [body, bodyErr] = WebhookBody(bodyTemplate, event);
  if (bodyErr) return failure(bodyErr.message(), false);
  // The text of `err` decides its kind: a message starting with "redirect" is final, any other
  // transient. Rewording the client's messages can therefore change `transient`.
  auto [reply, err] = http.PostRequest(target, {"Content-Type: application/json"}, body,
                                       kWebhookReplyBytes, /*followSeeOther=*/false);
  // The client's messages name a refused redirect's host at most, never
  // the URL's path or query.
  if (err) return failure(err.message(), !err.message().starts_with("redirect"));
  long status = reply.status;
  if (status >= 200 && status <= 299) return WebhookResult();
  std::string reason = "HTTP status " + std::to_string(status);
  if (status == 301 || status == 302 || status == 303) {
    return failure(reason + ": the webhook moved; set webhook_url to its new address", false);
  }
  // 429 and 503 come back transient; 404 does not, nor does a 307 that reaches this point.
  return failure(reason, status == 429 || (status >= 500 && status <= 599));
}

}  // namespace vorla
