// Address text: whatever parses has a canonical form that parses to the
// same address and formats to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorla/address.h"
#include "vorla/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorla::ParseEchoReply(text);
  std::optional<vorla::IpBytes> ip = vorla::ParseIp(text);
  if (!ip) return 0;
  std::string canonical = vorla::FormatIp(*ip);
  std::optional<vorla::IpBytes> again = vorla::ParseIp(canonical);
  if (!again || *again != *ip || vorla::FormatIp(*again) != canonical) std::abort();
  return 0;
}
