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
  EXPECT_EQ("", SendWebhook(http, hook.Url("/hook/{{address}}?key=s3cr3t"), "", kEvent));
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
  EXPECT_EQ("事件通知失败：127.0.0.1，HTTP status 500（updated A 198.51.100.7）",
            SendWebhook(http, refusing.Url("/s3cr3t"), "", kEvent));
  std::string timedOut = SendWebhook(http, silent.Url("/s3cr3t"), "", kEvent);
  EXPECT_EQ(0u, timedOut.find("事件通知失败：127.0.0.1，Timeout was reached")) << timedOut;
  EXPECT_EQ(std::string::npos, timedOut.find("s3cr3t"));
}

}  // namespace
}  // namespace vorla
