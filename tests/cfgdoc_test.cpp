/*
 * Checks how INI text is parsed, looked up, listed and written back. The fixture saves a text to a
 * temporary file and loads it into a fresh document, and Dump turns the result into one line that
 * a table row can state. The writer tests fill a document's fields directly and compare what
 * String returns. The last tests join both halves by loading, writing and loading again, including
 * values that do not come back the same.
 */
#include "cfgdoc/cfgdoc.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace cfgdoc {
namespace {

// Writes every section as name{key=<value>,...} in listing order, so a whole
// parsed document compares as one text.
std::string Dump(const CfgDoc& doc) {
  std::string out;
  for (const std::string& name : doc.GetNames("")) {
    if (!out.empty()) out += ' ';
    out += name + "{";
    bool first = true;
    for (const std::string& key : doc.GetNameKeys(name, "")) {
      if (!first) out += ',';
      first = false;
      // The angle brackets make empty values and outer spaces visible: "ab=" dumps as ab=<>, while
      // "a=" leaves no key at all.
      out += key + "=<" + doc.GetString(name, key) + ">";
    }
    out += "}";
  }
  return out;
}

class CfgDocTest : public ::testing::Test {
 protected:
  void Load(std::string_view text) {
    // Starts from an empty document, so that a second Load in the same test shows nothing of the
    // first.
    doc_ = CfgDoc();
    Error err = doc_.LoadFile(dir_.Write("test.ini", text));
    // A failed ASSERT returns from Load only; the calling test is marked as failed but goes on.
    ASSERT_FALSE(err) << err.message();
  }
  std::string Get(std::string_view section, std::string_view key) const {
    return doc_.GetString(section, key);
  }

  testing_support::TempDir dir_;
  CfgDoc doc_;
};

struct LineCase {
  const char* text;
  const char* dump;
};

// A line splits at "=", or at the first space when it has no "=". "[s] ; note" does not end in
// "]", so it is no header and splits at its space into key "[s]" and value "; note". A repeated
// key keeps its first value, and a repeated section adds its new keys to the first one. Quotes go
// only as a matching pair around the whole value. A byte order mark is not trimmed, so the header
// behind it is not recognised and a=1 lands in the default section.
TEST_F(CfgDocTest, LineRules) {
  const LineCase cases[] = {
      {"a=b", "BuiltCommon{a=<b>}"},
      {"a=", "BuiltCommon{}"},
      {"[]", "BuiltCommon{}"},
      {"a = b ; c", "BuiltCommon{a=<b ; c>}"},
      {"a == b", "BuiltCommon{a=<= b>}"},
      {"key value with spaces", "BuiltCommon{key=<value with spaces>}"},
      {"my key = v", "BuiltCommon{my key=<v>}"},
      {"a\tb", "BuiltCommon{}"},  // a tab is no separator
      {"k = 'x'", "BuiltCommon{k=<x>}"},
      {"[ s ]", "BuiltCommon{} s{}"},
      {"[s", "BuiltCommon{}"},
      {"[sec", "BuiltCommon{}"},
      {"[a = 1", "BuiltCommon{[a=<1>}"},
      {"[s] ; note", "BuiltCommon{[s]=<; note>}"},
      {"[s]\n[   ]\nk=v", "BuiltCommon{} s{k=<v>}"},
      {"k = 1\nk = 2", "BuiltCommon{k=<1>}"},
      {"[s]\na=1\n[t]\nb=2\n[s]\nc=3\na=9", "BuiltCommon{} s{a=<1>,c=<3>} t{b=<2>}"},
      {"x=1\n[BuiltCommon]\ny=2", "BuiltCommon{x=<1>,y=<2>}"},
      {"ab=", "BuiltCommon{ab=<>}"},
      {"=ab", "BuiltCommon{}"},
      {"k = ' x '", "BuiltCommon{k=< x >}"},
      {"['s']\nk=v", "BuiltCommon{} 's'{k=<v>}"},
      {"k = \"x", "BuiltCommon{k=<\"x>}"},
      {"k = \"\"", "BuiltCommon{k=<>}"},
      {"k = `a\"b`", "BuiltCommon{k=<a\"b>}"},
      {"k = 'a'b'", "BuiltCommon{k=<a'b>}"},
      {"# a=1\n; b=2\nc=3 # not a comment", "BuiltCommon{c=<3 # not a comment>}"},
      {"[s]\r\na=1\r\nb = 2 \r\n", "BuiltCommon{} s{a=<1>,b=<2>}"},
      {"k = v\xE3\x80\x80", "BuiltCommon{k=<v>}"},
      {"k = v\x85", "BuiltCommon{k=<v\x85>}"},  // a lone byte is not white space
      {"\xEF\xBB\xBF[s]\na=1", "BuiltCommon{a=<1>}"},
      {"\xEF\xBB\xBFk=v", "BuiltCommon{\xEF\xBB\xBFk=<v>}"},
      {"\xC2\xA0 [s] \xE2\x80\xA8\nk=v", "BuiltCommon{} s{k=<v>}"},
      {"[s]\n[t]\n[s]", "BuiltCommon{} s{} t{}"},
  };
  for (const LineCase& c : cases) {
    Load(c.text);
    EXPECT_EQ(c.dump, Dump(doc_)) << "file: " << c.text;
  }
}

TEST_F(CfgDocTest, DataIsTrimmedFileContent) {
  // The last three bytes are U+3000, the ideographic space in UTF-8, so trimming covers more than
  // ASCII. Line breaks inside the text stay.
  Load(" \n\t[s]\na=1\n\xE3\x80\x80");
  EXPECT_EQ("[s]\na=1", doc_.data);
}

TEST_F(CfgDocTest, LookupsUseTheDefaultSectionForAnEmptyName) {
  Load("top=1\n[s]\nk=v\nempty=");
  EXPECT_EQ("1", Get("", "top"));
  EXPECT_EQ("1", Get("BuiltCommon", "top"));
  EXPECT_EQ("v", Get("s", "k"));
  // A missing key, a missing section and a name in the wrong case give the same empty text as an
  // empty value, so GetString alone cannot tell them apart.
  EXPECT_EQ("", Get("s", "missing"));
  EXPECT_EQ("", Get("missing", "k"));
  EXPECT_EQ("", Get("S", "k"));  // names are case-sensitive
  EXPECT_EQ((std::vector<std::string>{"top"}), doc_.GetNameKeys("", ""));
}

TEST_F(CfgDocTest, FilteredListings) {
  Load("[domain<a>]\nx=1\n[other]\n[domain<>]\n[Domain<b>]\n[domain<c>]\nxa=1\nya=2\nxb=3");
  // An empty filter lists the sections in file order, with the default section first even though
  // it has no keys.
  EXPECT_EQ((std::vector<std::string>{"BuiltCommon", "domain<a>", "other", "domain<>", "Domain<b>",
                                      "domain<c>"}),
            doc_.GetNames(""));
  // "domain<>" fails because .+ needs at least one character, and "Domain<b>" because matching is
  // case-sensitive.
  EXPECT_EQ((std::vector<std::string>{"domain<a>", "domain<c>"}), doc_.GetNames("^domain<.+>$"));
  EXPECT_EQ((std::vector<std::string>{"other"}), doc_.GetNames("th"));  // unanchored search
  // A pattern that is not a valid regular expression gives an empty list, not an exception.
  EXPECT_EQ((std::vector<std::string>{}), doc_.GetNames("(unclosed"));
  EXPECT_EQ((std::vector<std::string>{"xa", "xb"}), doc_.GetNameKeys("domain<c>", "^x"));
  EXPECT_EQ((std::vector<std::string>{}), doc_.GetNameKeys("domain<c>", "["));
  EXPECT_EQ((std::vector<std::string>{}), doc_.GetNameKeys("other", ""));
  EXPECT_EQ((std::vector<std::string>{}), doc_.GetNameKeys("absent", ""));
}

TEST_F(CfgDocTest, LoadFileErrors) {
  CfgDoc doc;
  Error err = doc.LoadFile(dir_.path() + "/absent.ini");
  ASSERT_TRUE(err);
  EXPECT_EQ("open " + dir_.path() + "/absent.ini: No such file or directory", err.message());
  // A failed open adds nothing, not even the default section that a parsed document lists.
  EXPECT_TRUE(doc.nameList.empty());

  // A directory can be opened but not read, so the message names the read step, where the absent
  // file's named the open step.
  err = doc.LoadFile(dir_.path());
  ASSERT_TRUE(err);
  EXPECT_EQ("read " + dir_.path() + ": is a directory", err.message());

  err = doc.LoadFile("");
  EXPECT_TRUE(err);
}

// Outer white space calls for double quotes, and so does a value already wrapped in single quotes
// or backquotes. One wrapped in double quotes gets backquotes instead. A lone leading quote stays
// bare, because the reader strips only pairs.
TEST(CfgDocWriter, ValuesAreQuotedWhereTheReaderWouldChangeThem) {
  struct Case {
    const char* value;
    const char* line;
  } cases[] = {
      {"plain", "k = plain"},     {"", "k = "},
      {" lead", "k = \" lead\""}, {"trail\t", "k = \"trail\t\""},
      {"\"dq\"", "k = `\"dq\"`"}, {"'sq'", "k = \"'sq'\""},
      {"`bt`", "k = \"`bt`\""},   {"\"x", "k = \"x"},
  };
  for (const Case& c : cases) {
    CfgDoc doc;
    doc.data = "[s]";
    doc.parse();
    // Set past the parser, so that the writer meets the exact value; the key has to be added to
    // dataKeyList as well as to dataMap.
    doc.dataMap["s"]["k"] = c.value;
    doc.dataKeyList["s"].push_back("k");
    EXPECT_EQ(std::string("[s]\n") + c.line, doc.String()) << "value: " << c.value;
  }
}

TEST(CfgDocWriter, LayoutOfSections) {
  CfgDoc doc;
  doc.data = "a=1\nb=2\n[s]\nc=3\n[empty]\n[t]\nd=4";
  doc.parse();
  // The default section is written without a header, a blank line parts the sections, and a named
  // section without keys keeps its header.
  EXPECT_EQ("a = 1\nb = 2\n\n[s]\nc = 3\n\n[empty]\n\n[t]\nd = 4", doc.String());

  doc.data = "[s]\nc=3";
  doc.parse();
  // A default section that is listed but has no keys writes nothing, not even a leading blank
  // line.
  doc.nameList = {doc.commonField, "s"};
  EXPECT_EQ("[s]\nc = 3", doc.String());

  EXPECT_EQ("", CfgDoc().String());
  CfgDoc headerless;
  headerless.data = "#only a comment";
  headerless.parse();
  EXPECT_EQ("", headerless.String());
}

TEST_F(CfgDocTest, WrittenTextReadsBackAsTheSameDocument) {
  Load(
      "top = 1\n[s]\nlead = ' x'\ndq = `\"q\"`\nsq = \"'q'\"\nbt = \"`q`\"\nempty =\n"
      "inner = a \"b\" c\nsemi = a ; b\n[t]\n[u u]\nk v w\n");
  // Both texts must be taken before the next Load, which replaces doc_. Comparing Dump proves the
  // content is kept; comparing String proves that a second writing changes nothing.
  std::string written = doc_.String();
  std::string before = Dump(doc_);
  Load(written);
  EXPECT_EQ(before, Dump(doc_));
  EXPECT_EQ(written, doc_.String());
}

TEST_F(CfgDocTest, ReadBackExceptions) {
  // White space the writer does not know is written unquoted and lost.
  Load("[s]\nk = '\vx'\nw = '\xE3\x80\x80y'");
  // The first reading keeps the vertical tab because quotes protect it. String writes the value
  // bare, so the second reading trims it away.
  EXPECT_EQ("\vx", Get("s", "k"));
  Load(doc_.String());
  EXPECT_EQ("x", Get("s", "k"));
  EXPECT_EQ("y", Get("s", "w"));

  // A key that starts with "[" and whose line ends with "]" becomes a header.
  Load("[a = 'b]'");
  // The closing quote ends the line, so it is first read as key "[a" with value "b]". Written
  // without quotes it is "[a = b]", which reads back as a section named "a = b".
  EXPECT_EQ("b]", Get("", "[a"));
  Load(doc_.String());
  EXPECT_EQ("BuiltCommon{} a = b{}", Dump(doc_));
}

}  // namespace
}  // namespace cfgdoc
