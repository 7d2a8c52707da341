// Change events and their renderings.
#include "vorla/change_event.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

namespace vorla {
namespace {

using Json = nlohmann::json;

// Turns one change event into the forms a program or a webhook receives: environment strings, a
// URL and a JSON body. field() looks up a placeholder's text by name, with lists joined by the
// caller's separator, and substitute() puts it into a text. WebhookUrl percent-encodes each value
// first, while render() leaves the escaping to dump(). The environment and the default body are
// built straight from the event's members, and no state is kept between calls.
std::string join(const std::vector<std::string>& names, const char* separator) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// Works on bytes, so a UTF-8 character becomes one escape per byte. A comma (0x2C) has the high
// half 2 and the low half 12, which gives "%2C". The unsigned type keeps bytes from 0x80 up from
// indexing kHex with a negative number.
std::string percentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Replaces every placeholder of `text` with `value(name)`.
template <typename Value>
std::string substitute(const std::string& text, Value value) {
  // field() answers with the time for a name it does not test, so a name added here needs its own
  // line there.
  static const char* kNames[] = {"event",  "type",  "address", "records",
                                 "values", "error", "time",    "seconds"};
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("{{", at);
    if (open == std::string::npos) break;
    out.append(text, at, open - at);
    bool replaced = false;
    for (const char* name : kNames) {
      std::string placeholder = std::string("{{") + name + "}}";
      if (text.compare(open, placeholder.size(), placeholder) == 0) {
        out += value(name);
        // The search goes on behind the placeholder and `out` is not scanned again, so a value
        // that itself holds "{{type}}" is handed on as it is.
        at = open + placeholder.size();
        replaced = true;
        break;
      }
    }
    // An unknown name stays in the text: for "{{foo}}" only the opening braces are copied here,
    // and "foo}}" follows as ordinary text.
    if (!replaced) {
      out += "{{";
      at = open + 2;
    }
  }
  out.append(text, at, std::string::npos);
  return out;
}

// "NAME=VALUE" for each record of `e`.
std::vector<std::string> valuePairs(const ChangeEvent& e) {
  std::vector<std::string> out;
  for (size_t i = 0; i < e.records.size(); ++i) {
    out.push_back(e.records[i] + "=" + (i < e.values.size() ? e.values[i] : e.address));
  }
  return out;
}

std::string field(const ChangeEvent& e, const std::string& name, const char* separator) {
  if (name == "event") return e.event;
  if (name == "type") return e.type;
  if (name == "address") return e.address;
  if (name == "records") return join(e.records, separator);
  if (name == "values") return join(valuePairs(e), separator);
  if (name == "error") return e.error;
  if (name == "seconds") return e.seconds;
  return e.time;
}

// Replaces placeholders in every string of `value`, keys included.
Json render(const Json& value, const ChangeEvent& e) {
  auto text = [&](const std::string& s) {
    return substitute(s, [&](const std::string& name) { return field(e, name, ", "); });
  };
  if (value.is_string()) return text(value.get<std::string>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(render(item, e));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Two keys that become equal once replaced share one member, and the one visited later wins.
    for (const auto& [key, item] : value.items()) out[text(key)] = render(item, e);
    return out;
  }
  return value;
}

}  // namespace

std::string UtcTime(std::time_t t) {
  std::tm utc;
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string Describe(const ChangeEvent& event) {
  return event.event + " " + event.type + " " + event.address;
}

std::vector<std::string> EventEnvironment(const ChangeEvent& e) {
  std::vector<std::string> env = {"VORLA_EVENT=" + e.event,
                                  "VORLA_TYPE=" + e.type,
                                  "VORLA_ADDRESS=" + e.address,
                                  "VORLA_RECORDS=" + join(e.records, " "),
                                  "VORLA_VALUES=" + join(valuePairs(e), " "),
                                  "VORLA_ERROR=" + e.error,
                                  "VORLA_TIME=" + e.time};
  // Left out rather than set to nothing, so a program can test whether the variable exists.
  if (!e.seconds.empty()) env.push_back("VORLA_SECONDS=" + e.seconds);
  return env;
}

std::string WebhookUrl(const std::string& url, const ChangeEvent& event) {
  return substitute(
      url, [&](const std::string& name) { return percentEncode(field(event, name, ",")); });
}

std::pair<std::string, Error> WebhookBody(const std::string& bodyTemplate, const ChangeEvent& e) {
  // Replacements in dump() are escaped as JSON; invalid UTF-8 is replaced.
  constexpr auto kReplace = Json::error_handler_t::replace;
  if (bodyTemplate.empty()) {
    Json values = Json::object();
    for (size_t i = 0; i < e.records.size(); ++i) {
      // An object holds a name once, so among records of the same name the last one's value stays.
      values[e.records[i]] = i < e.values.size() ? e.values[i] : e.address;
    }
    Json body = {{"event", e.event},     {"type", e.type},   {"address", e.address},
                 {"records", e.records}, {"values", values}, {"error", e.error},
                 {"time", e.time}};
    if (!e.seconds.empty()) {
      long seconds = 0;
      auto [end, ec] =
          std::from_chars(e.seconds.data(), e.seconds.data() + e.seconds.size(), seconds);
      // Only text that is a number to its very end becomes one: "42" gives 42, while "42s" stops
      // at the s and is sent as a string.
      if (ec == std::errc() && end == e.seconds.data() + e.seconds.size()) {
        body["seconds"] = seconds;
      } else {
        body["seconds"] = e.seconds;
      }
    }
    return {body.dump(-1, ' ', false, kReplace), Error()};
  }
  Json parsed = Json::parse(bodyTemplate, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return {std::string(), Error("webhook_body: not valid JSON")};
  try {
    return {render(parsed, e).dump(-1, ' ', false, kReplace), Error()};
  } catch (const Json::exception& ex) {
    return {std::string(), Error(std::string("webhook_body: ") + ex.what())};
  }
}

Error CheckWebhookBody(const std::string& text) {
  // Comes first because the count below relies on it: in valid JSON the brackets pair up and the
  // strings are closed.
  if (!Json::accept(text)) return Error("webhook_body: not valid JSON");
  // Bounded, so that rendering it can never run out of stack.
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Steps over the escaped character, so the quote in \" does not end the string; `c` still
      // holds the backslash for the next test.
      if (c == '\\') ++i;
      if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // {"a":[1]} reaches 2. With 32 levels open at once the text passes, with 33 it is refused.
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  if (deepest > 32) return Error("webhook_body: nested deeper than 32");
  return Error();
}

}  // namespace vorla
