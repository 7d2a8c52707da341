/*
 * Checks the forms in which one change event leaves the program: a short description, environment
 * variables, a webhook URL and a webhook body. They start from the shared event kFailed, and the
 * variants are changed copies of it. Bodies are parsed before they are compared, so key order and
 * spacing do not matter, only the content. CheckWebhookBody is tested apart, on templates without
 * an event.
 */
#include "vorla/change_event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorla {
namespace {

using Json = nlohmann::json;

// The initialisers go by position, so they must follow the field order of ChangeEvent. Values pair
// with records by index, and the second differs from the address. The error text holds a
// full-width colon, quotes and a backslash to exercise both URL and JSON escaping.
const ChangeEvent kFailed{"failed",
                          "AAAA",
                          "2409:8a00::7",
                          {"home.example.org", "www.example.org"},
                          "-1：say \"no\" \\ now",
                          "2026-12-16T04:36:57Z",
                          {"2409:8a00::7", "2409:8a00::211:32ff:fe12:3456"}};

TEST(ChangeEvent, Renderings) {
  EXPECT_EQ("2026-12-16T04:36:57Z", UtcTime(1797395817));
  EXPECT_EQ("failed AAAA 2409:8a00::7", Describe(kFailed));
  // Lists are joined with spaces here, with an encoded comma in the URL and with a comma and a
  // space in a templated body.
  EXPECT_EQ((std::vector<std::string>{
                "VORLA_EVENT=failed", "VORLA_TYPE=AAAA", "VORLA_ADDRESS=2409:8a00::7",
                "VORLA_RECORDS=home.example.org www.example.org",
                "VORLA_VALUES=home.example.org=2409:8a00::7 "
                "www.example.org=2409:8a00::211:32ff:fe12:3456",
                "VORLA_ERROR=-1：say \"no\" \\ now", "VORLA_TIME=2026-12-16T04:36:57Z"}),
            EventEnvironment(kFailed));
  // Inserted text is percent-encoded byte by byte: the full-width colon becomes %EF%BC%9A and a
  // space %20, not "+". The unknown placeholder {{other}} stays as written.
  EXPECT_EQ(
      "https://hook.example/x?e=failed&t=AAAA&a=2409%3A8a00%3A%3A7&r=home.example.org%2Cwww."
      "example.org&m=-1%EF%BC%9Asay%20%22no%22%20%5C%20now&at=2026-12-16T04%3A36%3A57Z&{{other}}"
      "&v=home.example.org%3D2409%3A8a00%3A%3A7%2Cwww.example.org%3D2409%3A8a00%3A%3A211%3A32ff%"
      "3Afe12%3A3456",
      WebhookUrl("https://hook.example/x?e={{event}}&t={{type}}&a={{address}}&r={{records}}"
                 "&m={{error}}&at={{time}}&{{other}}&v={{values}}",
                 kFailed));
}

TEST(ChangeEvent, WebhookBodies) {
  // The default body, field by field: each record's own value (a suffix
  // record's is not the host's address), and a live event's seconds.
  auto [plain, err] = WebhookBody("", kFailed);
  // Must hold before the parse below, since Json::parse throws on text that is not JSON.
  ASSERT_FALSE(err);
  EXPECT_EQ(Json({{"event", "failed"},
                  {"type", "AAAA"},
                  {"address", "2409:8a00::7"},
                  {"records", {"home.example.org", "www.example.org"}},
                  {"values",
                   {{"home.example.org", "2409:8a00::7"},
                    {"www.example.org", "2409:8a00::211:32ff:fe12:3456"}}},
                  {"error", "-1：say \"no\" \\ now"},
                  {"time", "2026-12-16T04:36:57Z"}}),
            Json::parse(plain));
  ChangeEvent updated = kFailed;
  updated.event = "updated";
  updated.error.clear();
  // Copied before the lists are shortened, so `updated` keeps both records.
  ChangeEvent live = updated;
  live.event = "live";
  // Records and values lose their last entry together, or the pairs by index would no longer
  // match.
  live.records.pop_back();
  live.values.pop_back();
  // Held as text but sent as the JSON number 42. The failed and updated bodies have no "seconds"
  // key at all.
  live.seconds = "42";
  Json updatedBody = Json::parse(WebhookBody("", updated).first);
  Json liveBody = Json::parse(WebhookBody("", live).first);
  EXPECT_EQ(Json({{"event", "updated"},
                  {"type", "AAAA"},
                  {"address", "2409:8a00::7"},
                  {"records", {"home.example.org", "www.example.org"}},
                  {"values",
                   {{"home.example.org", "2409:8a00::7"},
                    {"www.example.org", "2409:8a00::211:32ff:fe12:3456"}}},
                  {"error", ""},
                  {"time", "2026-12-16T04:36:57Z"}}),
            updatedBody);
  EXPECT_EQ(Json({{"event", "live"},
                  {"type", "AAAA"},
                  {"address", "2409:8a00::7"},
                  {"records", {"home.example.org"}},
                  {"values", {{"home.example.org", "2409:8a00::7"}}},
                  {"error", ""},
                  {"time", "2026-12-16T04:36:57Z"},
                  {"seconds", 42}}),
            liveBody);

  // A chat bot's own format: placeholders inside its strings, keys too.
  auto [templated, templateErr] =
      WebhookBody(R"({"msgtype":"text","text":{"content":"{{records}} → {{address}}: {{error}}"},)"
                  R"("{{type}}":[1,true,null,"{{event}} at {{time}}"],"v":"{{values}}"})",
                  kFailed);
  ASSERT_FALSE(templateErr);
  // Placeholders are filled in strings at any depth and in keys, so "{{type}}" becomes the key
  // "AAAA"; the number, true and null pass through unchanged. The quotes and backslash of the
  // error must be escaped on insertion for the parse to give back the same text.
  EXPECT_EQ(
      Json({{"msgtype", "text"},
            {"text",
             {{"content",
               "home.example.org, www.example.org → 2409:8a00::7: -1：say \"no\" \\ now"}}},
            {"AAAA", {1, true, nullptr, "failed at 2026-12-16T04:36:57Z"}},
            {"v", "home.example.org=2409:8a00::7, www.example.org=2409:8a00::211:32ff:fe12:3456"}}),
      Json::parse(templated));

  // An error that tests false means the template is accepted.
  EXPECT_FALSE(CheckWebhookBody(R"({"a":["{{event}}"]})"));
  EXPECT_EQ("webhook_body: not valid JSON", CheckWebhookBody("{\"a\":").message());
  // 33 open brackets are one level more than the limit of 32.
  EXPECT_EQ("webhook_body: nested deeper than 32",
            CheckWebhookBody(std::string(33, '[') + std::string(33, ']')).message());
  // Brackets inside a JSON string are text and do not count as nesting.
  EXPECT_FALSE(CheckWebhookBody("\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\""));
}

}  // namespace
}  // namespace vorla
