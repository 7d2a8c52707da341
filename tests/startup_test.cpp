/*
 * Checks the text and path handling done before any work starts: reading arguments, quoting,
 * locating a default file and the banner. Expected values are compared as exact strings, so a
 * changed space or newline in the output fails a test. The argument cases build their expected
 * usage text with the same function that has its own literal check further down.
 */
#include "vorla/startup.h"

#include <gtest/gtest.h>

namespace vorla {
namespace {

const char kDefault[] = "/opt/v/vorla.ini";

// The name and default must match those given to ParseCommandLine below, or the rows that end in
// usage text fail.
std::string Usage() { return UsageText("prog", kDefault); }

// Parsing stops at the first argument that is not an option: after "foo", "-" or "--" a later -c
// is ignored and the default stays. An option that needs a value takes the next argument whatever
// it looks like, so {"-c", "-h"} yields the path "-h" and no help.
TEST(ParseCommandLine, OptionRules) {
  struct Case {
    std::vector<std::string> args;
    std::string path;     // the configuration path when parsing goes on
    std::string message;  // what goes to standard error when it ends
  } cases[] = {
      {{}, kDefault, ""},
      {{"-c", "a.ini"}, "a.ini", ""},
      {{"--c", "a.ini"}, "a.ini", ""},
      {{"-c=a.ini"}, "a.ini", ""},
      {{"--c=a=b"}, "a=b", ""},
      {{"-c="}, "", ""},
      {{"-c", ""}, "", ""},
      {{"-c", "first.ini", "-c", "second.ini"}, "second.ini", ""},
      {{"-c", "-h"}, "-h", ""},
      {{"-c", "--"}, "--", ""},
      {{"foo", "-c", "other.ini"}, kDefault, ""},
      {{"-", "-c", "other.ini"}, kDefault, ""},
      {{"--", "-c", "other.ini"}, kDefault, ""},
      {{"-c", "a.ini", "extra", "-x"}, "a.ini", ""},
      {{"-h"}, "", Usage()},
      {{"-help"}, "", Usage()},
      {{"--h"}, "", Usage()},
      {{"--help"}, "", Usage()},
      {{"-h=1"}, "", Usage()},
      {{"-c", "a.ini", "-help=x"}, "", Usage()},
      {{"-x"}, "", "flag provided but not defined: -x\n" + Usage()},
      {{"--x=1"}, "", "flag provided but not defined: -x\n" + Usage()},
      {{"-C", "a.ini"}, "", "flag provided but not defined: -C\n" + Usage()},
      {{"-c"}, "", "flag needs an argument: -c\n" + Usage()},
      {{"--c"}, "", "flag needs an argument: -c\n" + Usage()},
      {{"---c"}, "", "bad flag syntax: ---c\n" + Usage()},
      {{"-=c"}, "", "bad flag syntax: -=c\n" + Usage()},
      {{"--=x"}, "", "bad flag syntax: --=x\n" + Usage()},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets keep an empty argument visible in a failure: {"-c", ""} prints as [-c][].
    for (const std::string& a : c.args) joined += "[" + a + "]";
    CommandLine line = ParseCommandLine(c.args, "prog", kDefault);
    // An empty message marks a row where parsing goes on; the path column is not checked in the
    // other rows.
    if (c.message.empty()) {
      EXPECT_FALSE(line.exit) << joined;
      EXPECT_EQ(c.path, line.configPath) << joined;
    } else {
      EXPECT_TRUE(line.exit) << joined;
      EXPECT_EQ(c.message, line.message) << joined;
    }
  }
}

TEST(UsageText, ThreeLinesWithTheQuotedDefault) {
  EXPECT_EQ("Usage of ./vorla:\n  -c string\n    \t (default \"/opt/v/vorla.ini\")\n",
            UsageText("./vorla", kDefault));
}

TEST(QuoteText, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "\"\""},
      {"/a b/c.ini", "\"/a b/c.ini\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string_view("\x00\x01\x7f", 3), "\"\\u0000\\u0001\\u007f\""},
      {"é/腾讯/😀", "\"é/腾讯/😀\""},
      {"\xC2\xA0|\xE2\x80\xA8|\xC2\xAD", "\"\\u00a0|\\u2028|\\u00ad\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},                        // a tag character (format)
      {"\xFF|\xC3|\xED\xA0\x80", "\"\\xff|\\xc3|\\xed\\xa0\\x80\""},  // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, QuoteText(c.in)) << c.in;
}

// Without a known executable path the bare file name comes back.
TEST(RelativeFile, DirectoryOfTheExecutable) {
  EXPECT_EQ("/usr/bin/vorla.ini", RelativeFileTo("/usr/bin/tool", "vorla.ini"));
  EXPECT_EQ("/vorla.ini", RelativeFileTo("/tool", "vorla.ini"));
  EXPECT_EQ("/a/c/vorla.ini", RelativeFileTo("/a/./b/../c/tool", "vorla.ini"));
  EXPECT_EQ("vorla.ini", RelativeFileTo(std::nullopt, "vorla.ini"));
}

TEST(Welcome, BannerLines) {
  EXPECT_EQ(
      "welcome to our website https://vorla.example.org/\n"
      "----------------------------------------\n"
      "腾讯扣扣：10000\n"
      "电子邮箱：vorla@example.org\n"
      "----------------------------------------\n",
      BannerText());
}

}  // namespace
}  // namespace vorla
