// Decoding a Record.List reply of 3,000 records against a generic JSON parse
// of the same bytes; what an API 3.0 request adds: its signature, and the
// decoding of a DescribeRecordList reply.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "vorla/dnspod.h"
#include "vorla/dnspod_api3.h"
#include "vorla/tc3_signer.h"

namespace {

const std::string& Reply() {
  // Built on the first call and kept for the life of the process. Callers fetch it before their
  // timed loop, so building 3,000 records is not measured.
  static const std::string body = [] {
    nlohmann::json records = nlohmann::json::array();
    for (int i = 0; i < 3000; ++i) {
      // Ids run from 100000 to 102999, and numbers are sent as text. The modulo keeps the last
      // address part within 0 to 249: record 2999 gets 192.0.2.249.
      records.push_back({{"id", std::to_string(100000 + i)},
                         {"ttl", "600"},
                         {"value", "192.0.2." + std::to_string(i % 250)},
                         {"enabled", "1"},
                         {"status", "enable"},
                         {"updated_on", "2026-12-01 10:00:00"},
                         {"name", "host" + std::to_string(i)},
                         {"line", "默认"},
                         {"line_id", "0"},
                         {"type", i % 3 == 0 ? "AAAA" : "A"},
                         {"weight", nullptr},
                         {"monitor_status", ""},
                         {"remark", ""},
                         {"use_aqb", "no"},
                         {"mx", "0"}});
    }
    // Nested pairs whose first element is a string become JSON objects. This json type keeps its
    // keys sorted, so the dumped bytes hold domain, then records, then status.
    nlohmann::json reply = {
        {"status",
         {{"code", "1"}, {"message", "Action completed successful"}, {"created_at", "x"}}},
        {"domain", {{"id", "1"}, {"name", "example.org"}}},
        {"records", records}};
    return reply.dump();
  }();
  return body;
}

void BM_GenericJsonParse(benchmark::State& state) {
  const std::string& body = Reply();
  // The parsed tree is a temporary destroyed within the iteration, so the time covers freeing it
  // as well as building it.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GenericJsonParse)->Unit(benchmark::kMicrosecond);

void BM_DecodeRecordList(benchmark::State& state) {
  const std::string& body = Reply();
  for (auto _ : state) {
    auto [list, err] = vorla::DecodeRecordList(body);
    // The count is checked along with the error, so that a decoding that stops early or loses
    // records is not reported as a fast one.
    if (err || list.records.size() != 3000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(list.records.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeRecordList)->Unit(benchmark::kMicrosecond);

// One request's signature: a ModifyDynamicDNS body, the two signed headers.
void BM_SignTc3(benchmark::State& state) {
  const std::string body =
      R"({"Domain":"example.org","RecordId":162,"RecordLine":"默认","RecordLineId":"0",)"
      R"("SubDomain":"home","TTL":600,"Value":"198.51.100.7"})";
  vorla::Tc3Request request;
  request.secretId = "AKID" + std::string(32, 'x');
  request.secretKey = std::string(32, 'k');
  request.service = "dnspod";
  // A fixed time means that each iteration signs the same input.
  request.timestamp = 1765893931;
  request.signedHeaders = {{"Content-Type", "application/json"},
                           {"Host", "dnspod.tencentcloudapi.com"}};
  request.payload = body;
  // The request is filled once above, so the loop measures SignTc3 alone and not the building of
  // its input.
  for (auto _ : state) benchmark::DoNotOptimize(vorla::SignTc3(request).signature.data());
}
BENCHMARK(BM_SignTc3)->Unit(benchmark::kMicrosecond);

void BM_DecodeApi3Reply(benchmark::State& state) {
  const std::string body =
      R"({"Response":{"RecordCountInfo":{"SubdomainCount":1,"ListCount":1,"TotalCount":1},)"
      R"("RecordList":[{"RecordId":162,"Value":"192.0.2.1","Status":"ENABLE","UpdatedOn":)"
      R"("2026-12-01 10:00:00","Name":"home","Line":"默认","LineId":"0","Type":"A","Weight":)"
      R"(null,"MonitorStatus":"","Remark":"","TTL":600,"MX":0,"DefaultNS":false}],)"
      R"("RequestId":"5b2a9b53-0c1f-4d6e-9a1b-000000000001"}})";
  for (auto _ : state) {
    auto [reply, err] = vorla::DecodeApi3Reply(body);
    // The body lists exactly one record; any other count marks the run as failed. No byte rate is
    // set here, so the result reads as time per reply.
    if (err || reply.RecordList.size() != 1) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(reply.RecordList.data());
  }
}
BENCHMARK(BM_DecodeApi3Reply)->Unit(benchmark::kMicrosecond);

}  // namespace
