// Form encoding: fields split from the input encode to text of unreserved
// characters, "%XX", "+", "=" and "&" only, and decode back to the fields.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/form_decode.h"
#include "vorla/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  vorla::Form form;
  size_t start = 0;
  // The bound is inclusive so that empty input still gives one field, the empty name with an empty
  // value, and a trailing newline gives a last empty field.
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string field = input.substr(start, end - start);
    size_t tab = field.find('\t');
    // Without a tab, `tab` is npos, so the whole field becomes the name. "a\tb\tc" splits at the
    // first tab only, into "a" and "b\tc". A repeated name keeps its last value.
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
  bool wellFormed = false;
  vorla::Form back = testing_support::DecodeForm(encoded, &wellFormed);
  if (!wellFormed) std::abort();
  if (back != form) std::abort();
  return 0;
}
