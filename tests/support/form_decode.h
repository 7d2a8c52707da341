// Decoding of application/x-www-form-urlencoded bodies, for the test
// servers and the form fuzz target. Header-only, so that the fuzz target
// needs none of the test libraries.
#ifndef TESTS_SUPPORT_FORM_DECODE_H_
#define TESTS_SUPPORT_FORM_DECODE_H_

#include <map>
#include <string>
#include <string_view>

namespace testing_support {

namespace form_decode_internal {

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "+" is a space and "%XX" a byte; a "%" without two hex digits after it
// stays as it is and clears `*wellFormed`.
inline std::string decodePart(std::string_view s, bool* wellFormed) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
      continue;
    }
    if (s[i] == '%') {
      int high = i + 2 < s.size() ? hexDigit(s[i + 1]) : -1;
      int low = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
      *wellFormed = false;
    }
    out += s[i];
  }
  return out;
}

}  // namespace form_decode_internal

// The fields of `body`, split at "&" and then at the first "=". A field
// without "=" gets an empty value; the last of several equal keys wins.
// `*wellFormed`, when given, tells whether every field had its "=" and
// every "%" its two hex digits.
inline std::map<std::string, std::string> DecodeForm(std::string_view body,
                                                     bool* wellFormed = nullptr) {
  bool ok = true;
  std::map<std::string, std::string> form;
  size_t start = 0;
  while (start < body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view field = body.substr(start, amp - start);
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) ok = false;
    std::string key = form_decode_internal::decodePart(field.substr(0, eq), &ok);
    form[key] = eq == std::string_view::npos
                    ? ""
                    : form_decode_internal::decodePart(field.substr(eq + 1), &ok);
    start = amp + 1;
  }
  if (wellFormed != nullptr) *wellFormed = ok;
  return form;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_FORM_DECODE_H_
