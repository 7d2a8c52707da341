// Form encoding: fields split from the input encode to text of unreserved
// characters, "%XX", "+", "=" and "&" only, and decode back to the fields.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vorla/http.h"

namespace {

int hex(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  vorla::Form form;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string field = input.substr(start, end - start);
    size_t tab = field.find('\t');
    form[field.substr(0, tab)] = tab == std::string::npos ? "" : field.substr(tab + 1);
    start = end + 1;
  }
  std::string encoded = vorla::EncodeForm(form);
  for (char c : encoded) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '~' || c == '%' || c == '+' || c == '=' ||
              c == '&';
    if (!ok) std::abort();
  }
  vorla::Form back;
  size_t pos = 0;
  while (pos < encoded.size()) {
    size_t amp = encoded.find('&', pos);
    if (amp == std::string::npos) amp = encoded.size();
    std::string_view field(encoded.data() + pos, amp - pos);
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) std::abort();
    back[decode(field.substr(0, eq))] = decode(field.substr(eq + 1));
    pos = amp + 1;
  }
  if (back != form) std::abort();
  return 0;
}
