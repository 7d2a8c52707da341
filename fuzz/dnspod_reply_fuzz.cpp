// DNSPod replies: decoding arbitrary bytes never crashes or throws, a
// failed decoding yields an empty result, and only a well-formed JSON
// document decodes.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "vorla/dnspod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto [list, err] = vorla::DecodeRecordList(body);
  if (err && (!list.records.empty() || !list.status.code.empty())) std::abort();
  auto [reply, ddnsErr] = vorla::DecodeDdnsReply(body);
  if (ddnsErr && !reply.status.code.empty()) std::abort();
  if ((!err || !ddnsErr) && !nlohmann::json::accept(body)) std::abort();
  return 0;
}
