// Names as name servers hold them: labels in other scripts or in full width
// converted, ASCII labels as written.
#include "vorla/idna.h"

#include <gtest/gtest.h>

namespace {

TEST(ToALabels, ConvertsOnlyWhatIsNotAscii) {
  const struct {
    const char* name;
    const char* labels;  // "" for a refusal
  } cases[] = {
      {"例子.中国", "xn--fsqu00a.xn--fiqs8s"},
      {"home.例子.中国", "home.xn--fsqu00a.xn--fiqs8s"},
      {"ns1.例子。中国", "ns1.xn--fsqu00a.xn--fiqs8s"},  // an ideographic full stop
      {"ＮＳ1.example.org", "ns1.example.org"},          // full width
      {"my--host.example.org", "my--host.example.org"},  // IDNA would refuse the hyphens
      {"-home.example.org", "-home.example.org"},
      {"Home.Example.ORG", "home.example.org"},
      {"_acme-challenge.example.org", "_acme-challenge.example.org"},
      {"xn--fsqu00a.xn--fiqs8s", "xn--fsqu00a.xn--fiqs8s"},
      {"example.org.", "example.org."},
      {"a..b", ""},
      {".example.org", ""},
      {"", ""},
      {"\xCC\x81home.example.org", ""},  // a combining mark cannot begin a label
      // Labels IDNA's mapping deletes whole: U+00AD, U+200B, U+034F, U+FE0F.
      {"\xC2\xAD.example.org", ""},
      {"\xC2\xAD", ""},
      {"\xE2\x80\x8B.example.org", ""},
      {"www.\xCD\x8F.example.org", ""},
      {"\xEF\xB8\x8F", ""},
  };
  for (const auto& c : cases) {
    auto [labels, problem] = vorla::ToALabels(c.name);
    EXPECT_EQ(c.labels, labels) << c.name;
    EXPECT_EQ(std::string(c.labels).empty(), !problem.empty()) << c.name << ": " << problem;
  }
  EXPECT_EQ("an empty label", vorla::ToALabels("a..b").second);
  EXPECT_EQ("an empty label (IDNA maps it to nothing)", vorla::ToALabels("\xC2\xAD").second);
  // A NUL byte, which a C string would end at, is no part of a name.
  for (std::string nul :
       {std::string("\0\xC3\xA9.example.org", 16), std::string("h\0me.example.org", 16)}) {
    EXPECT_EQ("", vorla::ToALabels(nul).first);
    EXPECT_EQ("not a name IDNA can write (a NUL byte)", vorla::ToALabels(nul).second);
  }
  EXPECT_TRUE(vorla::ToALabels("\xCC\x81home").second.starts_with("not a name IDNA can write ("));
}

}  // namespace
