// DNSPod replies of both APIs: decoding arbitrary bytes never crashes or
// throws, a failed decoding yields an empty result, only a well-formed JSON
// document decodes, a body that decodes as a record list decodes as an
// update reply too, and an API 3.0 reply never lists more than kMaxRecords.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "vorla/dnspod.h"
#include "vorla/dnspod_api3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto [list, err] = vorla::DecodeRecordList(body);
  if (err && (!list.records.empty() || !list.status.code.empty())) std::abort();
  auto [reply, ddnsErr] = vorla::DecodeDdnsReply(body);
  if (ddnsErr && !reply.status.code.empty()) std::abort();
  // The Record.Ddns reply reads a subset of what Record.List reads.
  if (!err && ddnsErr) std::abort();
  if ((!err || !ddnsErr) && !nlohmann::json::accept(body)) std::abort();

  auto [api3, api3Err] = vorla::DecodeApi3Reply(body);
  if (api3Err && (!api3.RecordList.empty() || !api3.ErrorCode.empty())) std::abort();
  if (!api3Err && !nlohmann::json::accept(body)) std::abort();
  if (api3.RecordList.size() > vorla::kMaxRecords) std::abort();
  return 0;
}
