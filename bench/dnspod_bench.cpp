// Decoding a Record.List reply of 3,000 records against a generic JSON parse
// of the same bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "vorla/dnspod.h"

namespace {

const std::string& Reply() {
  static const std::string body = [] {
    nlohmann::json records = nlohmann::json::array();
    for (int i = 0; i < 3000; ++i) {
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
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GenericJsonParse)->Unit(benchmark::kMicrosecond);

void BM_DecodeRecordList(benchmark::State& state) {
  const std::string& body = Reply();
  for (auto _ : state) {
    auto [list, err] = vorla::DecodeRecordList(body);
    if (err || list.records.size() != 3000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(list.records.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeRecordList)->Unit(benchmark::kMicrosecond);

}  // namespace
