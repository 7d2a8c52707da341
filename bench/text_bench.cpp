// The small text routines of a pass: the echo reply and the form body.
#include <benchmark/benchmark.h>

#include "vorla/address.h"
#include "vorla/http.h"

namespace {

// Times two small text routines on fixed inputs prepared before the timed loop. The range argument
// picks which echo reply is parsed, so the two address families are reported as separate results.
void BM_ParseEchoReply(benchmark::State& state) {
  const char* bodies[] = {"203.0.113.7\r\n", "2001:DB8:0:0:1:0:0:1\n"};
  const char* body = bodies[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(vorla::ParseEchoReply(body).first.size());
}
// Argument 0 selects the IPv4 reply, 1 the IPv6 reply with upper-case digits and zero groups.
BENCHMARK(BM_ParseEchoReply)->Arg(0)->Arg(1);

void BM_EncodeForm(benchmark::State& state) {
  vorla::Form form = {{"login_token", "123456,0123456789abcdef0123456789abcdef"},
                      {"format", "json"},
                      {"domain", "example.org"},
                      {"record_id", "16894439"},
                      {"sub_domain", "home"},
                      {"record_line", "默认"},
                      {"value", "203.0.113.7"}};
  for (auto _ : state) benchmark::DoNotOptimize(vorla::EncodeForm(form).size());
}
BENCHMARK(BM_EncodeForm);

}  // namespace
