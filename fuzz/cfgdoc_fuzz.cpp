// Loads arbitrary bytes as an INI document, writes it and reads the text
// back: the second reading must give the same document, except where a
// value starts or ends with white space the writer does not quote, or a key
// starts with "[" and its written line ends with "]".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cfgdoc/cfgdoc.h"
#include "fuzz/ini_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgdoc::CfgDoc first;
  fuzz::Load(&first, std::string_view(reinterpret_cast<const char*>(data), size));
  first.GetNames("^domain<.+>$");
  std::string written = first.String();
  if (fuzz::HasKnownLoss(first)) return 0;

  cfgdoc::CfgDoc second;
  fuzz::Load(&second, written);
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
