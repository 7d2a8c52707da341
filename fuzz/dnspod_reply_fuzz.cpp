// DNSPod replies: decoding arbitrary bytes never crashes or throws, a
// failed decoding yields an empty result, only a well-formed JSON document
// decodes, and a body that decodes as a record list decodes as an update
// reply too.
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
  // The Record.Ddns reply reads a subset of what Record.List reads.
  if (!err && ddnsErr) std::abort();
  if ((!err || !ddnsErr) && !nlohmann::json::accept(body)) std::abort();
  return 0;
}
