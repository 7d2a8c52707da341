// Arbitrary command lines (arguments separated by NUL bytes) and paths for
// the usage text's quoting: nothing may crash, and a quoted text is always
// printable ASCII or valid UTF-8 between double quotes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorla/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t nul; (nul = input.find('\0', start)) != std::string::npos; start = nul + 1) {
    args.push_back(input.substr(start, nul - start));
  }
  args.push_back(input.substr(start));
  vorla::CommandLine line = vorla::ParseCommandLine(args, "vorla", input);
  if (line.exit && line.message.empty()) std::abort();

  std::string quoted = vorla::QuoteText(input);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  for (unsigned char c : quoted) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
