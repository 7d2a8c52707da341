#include "vorla/webhook.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/http_server.h"

namespace vorla {
namespace {

using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::HttpServer;

const ChangeEvent kEvent{
    "updated", "A", "198.51.100.7", {"home.example.org"}, "", "2026-12-16T04:36:57Z"};

TEST(SendWebhook, PostsTheEventAndReadsOnlyTheStatus) {
  HttpServer hook([](const HttpRequest&) {
    HttpReply reply = HttpReply::Text("ok", 204);
    reply.fillBytes = 1 << 20;  // a large reply is read no further than a few kB
    return reply;
  });
  HttpClient http;
  EXPECT_EQ("", SendWebhook(http, hook.Url("/hook/{{address}}?key=s3cr3t"), "", kEvent).failure);
  std::vector<HttpRequest> requests = hook.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/hook/198.51.100.7?key=s3cr3t", requests[0].target);
  EXPECT_EQ("application/json", requests[0].Header("Content-Type"));
  EXPECT_EQ("updated", nlohmann::json::parse(requests[0].body)["event"]);
}

// A failure names the host, never the URL, which may hold a key.
TEST(SendWebhook, FailuresNameTheHost) {
  HttpServer refusing([](const HttpRequest&) { return HttpReply::Text("no", 500); });
  HttpServer silent([](const HttpRequest&) {
    HttpReply reply;
    reply.fault = HttpReply::Fault::kNeverAnswer;
    return reply;
  });
  HttpOptions options;
  options.timeout = std::chrono::milliseconds(300);
  HttpClient http(options);
  WebhookResult refused = SendWebhook(http, refusing.Url("/s3cr3t"), "", kEvent);
  EXPECT_EQ("事件通知失败：127.0.0.1，HTTP status 500（updated A 198.51.100.7）", refused.failure);
  EXPECT_TRUE(refused.transient);
  WebhookResult timedOut = SendWebhook(http, silent.Url("/s3cr3t"), "", kEvent);
  EXPECT_EQ(0u, timedOut.failure.find("事件通知失败：127.0.0.1，Timeout was reached"))
      << timedOut.failure;
  EXPECT_EQ(std::string::npos, timedOut.failure.find("s3cr3t"));
  EXPECT_TRUE(timedOut.transient);
}

// A POST redirected with 301, 302 or 303 would be repeated as a GET without
// the event: that is no delivery, and says to update webhook_url. A 307 or
// 308 on the same origin repeats the POST with its body. Which failures may
// pass decides the retries.
TEST(SendWebhook, RedirectsAndWhatMayPass) {
  int status = 0;
  HttpServer hook([&](const HttpRequest& r) {
    if (r.Path() == "/moved") return HttpReply::Redirect(status, "/new");
    return HttpReply::Text("", r.Path() == "/gone" ? status : 204);
  });
  HttpClient http;
  for (int moved : {301, 302, 303}) {
    status = moved;
    WebhookResult result = SendWebhook(http, hook.Url("/moved"), "", kEvent);
    EXPECT_EQ("事件通知失败：127.0.0.1，HTTP status " + std::to_string(moved) +
                  ": the webhook moved; set webhook_url to its new address（updated A "
                  "198.51.100.7）",
              result.failure);
    EXPECT_FALSE(result.transient);
  }
  for (int kept : {307, 308}) {
    status = kept;
    EXPECT_EQ("", SendWebhook(http, hook.Url("/moved"), "", kEvent).failure);
  }
  std::vector<HttpRequest> requests = hook.Requests();
  ASSERT_EQ(7u, requests.size());  // three refused redirects, two followed
  for (const HttpRequest& r : requests) {
    EXPECT_EQ("POST", r.method) << r.target;
    EXPECT_FALSE(r.body.empty()) << r.target;
  }
  for (auto [code, transient] : {std::pair{429, true}, {503, true}, {404, false}, {400, false}}) {
    status = code;
    EXPECT_EQ(transient, SendWebhook(http, hook.Url("/gone"), "", kEvent).transient) << code;
  }
}

}  // namespace
}  // namespace vorla
