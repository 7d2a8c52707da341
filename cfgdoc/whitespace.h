// Unicode-aware trimming of white space in UTF-8 text.
//
// White space is the Unicode White_Space set: tab, line feed, vertical tab,
// form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000, recognised only as well-formed
// UTF-8. A byte that is not part of a valid sequence (a lone 0x85 or 0xA0)
// is never white space, and neither is U+FEFF.
#ifndef CFGDOC_WHITESPACE_H_
#define CFGDOC_WHITESPACE_H_

#include <string_view>

namespace cfgdoc {

// Returns `text` without the white space at both ends. The result views the
// same bytes as `text`.
std::string_view TrimSpace(std::string_view text);

}  // namespace cfgdoc

#endif  // CFGDOC_WHITESPACE_H_
