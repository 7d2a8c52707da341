// Decoding UTF-8.
#include "vorla/utf8.h"

namespace vorla {

// The lead byte sets the length and the smallest code point allowed for it. `*cp` may be partly
// built when 0 is returned.
size_t DecodeUtf8(std::string_view text, uint32_t* cp) {
  if (text.empty()) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = byte(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, *cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, *cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, *cp = c & 0x07;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (byte(i) & 0x3F);
  }
  // E0 80 80 yields 0, below its `min` of 0x800: overlong.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// Empty text passes; a nonzero length means each round shortens `text`, so the loop ends.
bool IsUtf8(std::string_view text) {
  while (!text.empty()) {
    uint32_t cp;
    size_t len = DecodeUtf8(text, &cp);
    if (len == 0) return false;
    text.remove_prefix(len);
  }
  return true;
}

}  // namespace vorla
