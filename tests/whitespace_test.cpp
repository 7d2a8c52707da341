#include "cfgdoc/whitespace.h"

#include <gtest/gtest.h>

namespace cfgdoc {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\xC2\x85"
       "a"
       "\xC2\xA0",
       "a"},
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
       "a"
       "\xE2\x80\xA8\xE2\x80\xA9",
       "a"},
      {"\xE2\x80\xAF\xE2\x81\x9F"
       "a"
       "\xE3\x80\x80",
       "a"},
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // U+200B is not white space
      {"\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},  // nor is U+FEFF
      {"\x85"
       "a"
       "\xA0",
       "\x85"
       "a"
       "\xA0"},                    // lone bytes are never white space
      {"a\xE3\x80", "a\xE3\x80"},  // a cut-off sequence is not either
      {"\x80\x80"
       "a",
       "\x80\x80"
       "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, TrimSpace(c.in)) << c.in;
}

}  // namespace
}  // namespace cfgdoc
