// CfgDoc: a small, general INI document reader and writer.
//
// A document holds named sections of key/value texts and remembers the order
// in which sections and keys first appeared. Keys written before the first
// section header belong to the default section, named by `commonField`.
// Section names and keys are case-sensitive; the first definition of a key in
// a section wins. Malformed lines are skipped silently: parsing never fails.
//
// A document is filled once by LoadFile and is read-only afterwards; a loaded
// document may then be read from several threads at once.
#ifndef CFGDOC_CFGDOC_H_
#define CFGDOC_CFGDOC_H_

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cfgdoc/error.h"
#include "cfgdoc/whitespace.h"

namespace cfgdoc {

class CfgDoc {
 public:
  using Section = std::unordered_map<std::string, std::string>;

  // The file's bytes with white space trimmed from both ends.
  std::string data;
  // Section name -> key -> value.
  std::unordered_map<std::string, Section> dataMap;
  // Section names in order of first appearance; the default section first.
  std::vector<std::string> nameList;
  // Section name -> its keys in order of first definition. A section has an
  // entry here only once it has at least one key.
  std::unordered_map<std::string, std::vector<std::string>> dataKeyList;
  // Name of the default section.
  std::string commonField = "BuiltCommon";

  // Reads the whole file at `path` and parses it. On a read failure returns
  // an error naming the path and the cause, and leaves the document as it
  // was. Only regular files are read: a directory, FIFO or device is an
  // error rather than a read that could block.
  Error LoadFile(const std::string& path);

  // Fills dataMap, nameList and dataKeyList from `data`.
  void parse();

  // The value of `key` in `section` (empty section name: the default
  // section), or the empty text when either does not exist.
  std::string GetString(std::string_view section, std::string_view key) const;

  // Section names in nameList order. A non-empty `pattern` is a regular
  // expression (RE2 syntax, unanchored search) that a name must match; a
  // pattern that does not compile gives an empty list.
  std::vector<std::string> GetNames(std::string_view pattern) const;

  // Keys of `section` (empty name: the default section) in order of first
  // definition, filtered by `pattern` as in GetNames. A section without keys,
  // or one that does not exist, gives an empty list.
  std::vector<std::string> GetNameKeys(std::string_view section, std::string_view pattern) const;

  // The document as INI text: the default section's keys first without a
  // header, then each other section; no trailing line break. Values that the
  // reader would change (white space at an end, enclosing quotes) are quoted.
  std::string String() const;

 private:
  const Section* findSection(std::string_view section) const;
};

}  // namespace cfgdoc

#endif  // CFGDOC_CFGDOC_H_
