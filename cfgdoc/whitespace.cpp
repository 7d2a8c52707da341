// Trimming of Unicode white space in UTF-8 text.
#include "cfgdoc/whitespace.h"

#include <array>

namespace cfgdoc {
namespace {

// The white-space characters outside ASCII, as their UTF-8 encodings. Each
// starts with a lead byte and holds exactly its continuation bytes, so a
// match at either end of a text is always one whole, valid character.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character at the start of `text`, or 0.
size_t leadingSpace(std::string_view text) {
  unsigned char c = static_cast<unsigned char>(text.front());
  if (c < 0x80) return isAsciiSpace(c) ? 1 : 0;
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  if (text.starts_with(kIdeographicSpace)) return kIdeographicSpace.size();
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// Length of the white-space character at the end of `text`, or 0.
size_t trailingSpace(std::string_view text) {
  unsigned char c = static_cast<unsigned char>(text.back());
  if (c < 0x80) return isAsciiSpace(c) ? 1 : 0;
  if (text.ends_with(kIdeographicSpace)) return kIdeographicSpace.size();
  for (std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    size_t n = leadingSpace(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    size_t n = trailingSpace(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace cfgdoc
