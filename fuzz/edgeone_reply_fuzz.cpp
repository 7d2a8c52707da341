// EdgeOne replies: decoding arbitrary bytes never crashes or throws, a
// failed decoding yields an empty result, only a well-formed JSON document
// decodes, and no reply lists more than kMaxRecords zones or records.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "vorla/edgeone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto [reply, err] = vorla::DecodeTeoReply(body);
  if (err && (!reply.Zones.empty() || !reply.DnsRecords.empty() || !reply.ErrorCode.empty())) {
    std::abort();
  }
  if (!err && !nlohmann::json::accept(body)) std::abort();
  if (reply.Zones.size() > vorla::kMaxRecords || reply.DnsRecords.size() > vorla::kMaxRecords) {
    std::abort();
  }
  return 0;
}
