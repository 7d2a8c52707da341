// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing
// past U+10FFFF.
#ifndef VORLA_UTF8_H_
#define VORLA_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorla {

// The length of the well-formed character at the start of `text`, with its
// code point in `*cp`; 0 when `text` is empty or does not start with one.
size_t DecodeUtf8(std::string_view text, uint32_t* cp);

// True when the whole of `text` is well-formed UTF-8.
bool IsUtf8(std::string_view text);

}  // namespace vorla

#endif  // VORLA_UTF8_H_
