// What the fuzz targets share about INI text: loading bytes as a document,
// and which documents the writer cannot keep as they are.
#ifndef FUZZ_INI_TEXT_H_
#define FUZZ_INI_TEXT_H_

#include <string>
#include <string_view>

#include "cfgdoc/cfgdoc.h"

namespace fuzz {

inline void Load(cfgdoc::CfgDoc* doc, std::string_view text) {
  doc->data = std::string(cfgdoc::TrimSpace(text));
  doc->parse();
}

inline bool IsWriterSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// True when a value of `doc` or a key is one the writer cannot keep: a
// value with white space at an end it does not quote, a key starting "[".
inline bool HasKnownLoss(const cfgdoc::CfgDoc& doc) {
  for (const auto& [name, section] : doc.dataMap) {
    for (const auto& [key, value] : section) {
      if (key[0] == '[') return true;
      if (value.empty()) continue;
      std::string_view trimmed = cfgdoc::TrimSpace(value);
      bool quoted = IsWriterSpace(value.front()) || IsWriterSpace(value.back());
      if (!quoted && trimmed.size() != value.size()) return true;
    }
  }
  return false;
}

}  // namespace fuzz

#endif  // FUZZ_INI_TEXT_H_
