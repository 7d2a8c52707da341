// Loads arbitrary bytes as an INI document, writes it and reads the text
// back: the second reading must give the same document, except where a
// value starts or ends with white space the writer does not quote, or a key
// starts with "[" and its written line ends with "]".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cfgdoc/cfgdoc.h"

namespace {

bool isWriterSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// True when a value of `doc` or a key is one the writer cannot keep.
bool hasKnownLoss(const cfgdoc::CfgDoc& doc) {
  for (const auto& [name, section] : doc.dataMap) {
    for (const auto& [key, value] : section) {
      if (key[0] == '[') return true;
      if (value.empty()) continue;
      std::string_view trimmed = cfgdoc::TrimSpace(value);
      bool quoted = isWriterSpace(value.front()) || isWriterSpace(value.back());
      if (!quoted && trimmed.size() != value.size()) return true;
    }
  }
  return false;
}

void load(cfgdoc::CfgDoc* doc, std::string_view text) {
  doc->data = std::string(cfgdoc::TrimSpace(text));
  doc->parse();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgdoc::CfgDoc first;
  load(&first, std::string_view(reinterpret_cast<const char*>(data), size));
  first.GetNames("^domain<.+>$");
  std::string written = first.String();
  if (hasKnownLoss(first)) return 0;

  cfgdoc::CfgDoc second;
  load(&second, written);
  if (second.nameList != first.nameList) std::abort();
  for (const std::string& name : first.nameList) {
    if (second.GetNameKeys(name, "") != first.GetNameKeys(name, "")) std::abort();
    for (const std::string& key : first.GetNameKeys(name, "")) {
      if (second.GetString(name, key) != first.GetString(name, key)) std::abort();
    }
  }
  if (second.String() != written) std::abort();
  return 0;
}
