// What the two API clients' reply readers share: running a reader over a
// body with nlohmann's SAX parser, and naming JSON types in decoding errors.
// Used by the clients' sources only (it needs nlohmann-json).
#ifndef VORLA_JSON_REPLY_H_
#define VORLA_JSON_REPLY_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vorla/error.h"

namespace vorla {

// "null", "object", "array", "string", "boolean" or "number".
inline const char* JsonTypeName(nlohmann::json::value_t type) {
  using Type = nlohmann::json::value_t;
  switch (type) {
    case Type::null:
      return "null";
    case Type::object:
      return "object";
    case Type::array:
      return "array";
    case Type::string:
      return "string";
    case Type::boolean:
      return "boolean";
    default:
      return "number";
  }
}

// Runs `reader` (a json_sax with an error() of its own) over `body`, which
// must be one JSON document; the parser's errors become decoding errors.
template <typename Reader>
Error ReadJson(std::string_view body, Reader& reader) {
  try {
    if (nlohmann::json::sax_parse(body, &reader, nlohmann::detail::input_format_t::json, true)) {
      return Error();
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("cannot decode reply: ") + e.what());
  }
  return reader.error() ? reader.error() : Error("cannot decode reply");
}

}  // namespace vorla

#endif  // VORLA_JSON_REPLY_H_
