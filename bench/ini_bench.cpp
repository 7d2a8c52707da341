// INI loading throughput against merely reading the same file into memory,
// and filtered listing of section names.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cfgdoc/cfgdoc.h"

namespace {

// About 100,000 sections and 1,000,000 keys, written once per process.
const std::string& LargeFile() {
  static const std::string path = [] {
    // The process id in the name keeps benchmark processes running at the same time from writing
    // to the same file.
    std::string p = "/tmp/vorla-bench-" + std::to_string(::getpid()) + ".ini";
    FILE* f = std::fopen(p.c_str(), "w");
    for (int s = 0; s < 100000; ++s) {
      std::fprintf(f, "[domain<host%d>]\n", s);
      // These two keys and the eight below make ten per section, hence 1,000,000 in all. The
      // modulo makes zone names repeat: sections 0 and 997 both get zone0.
      std::fprintf(f, "domain = zone%d.example.org\nprefix = host%d\n", s % 997, s);
      // The quotes give the reader a pair to strip from each of these values.
      for (int k = 0; k < 8; ++k) std::fprintf(f, "key%d = 'value %d of %d'\n", k, k, s);
      std::fputs("; a comment\n\n", f);
    }
    std::fclose(f);
    std::atexit([] { std::remove(LargeFile().c_str()); });
    return p;
  }();
  return path;
}

size_t FileSize() {
  FILE* f = std::fopen(LargeFile().c_str(), "r");
  std::fseek(f, 0, SEEK_END);
  size_t n = static_cast<size_t>(std::ftell(f));
  std::fclose(f);
  return n;
}

void BM_ReadFileOnly(benchmark::State& state) {
  const std::string& path = LargeFile();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    // The size lookup, with its own open and seek, and the zero fill of the buffer are part of the
    // timed work.
    std::string content(FileSize(), '\0');
    size_t got = 0;
    while (got < content.size()) {
      // One read may return fewer bytes than asked for, so the loop continues from the offset
      // reached so far.
      ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(content.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize()));
}
BENCHMARK(BM_ReadFileOnly)->Unit(benchmark::kMillisecond);

void BM_LoadFile(benchmark::State& state) {
  const std::string& path = LargeFile();
  for (auto _ : state) {
    // A document is meant to be filled once, so each iteration makes its own; its destruction is
    // timed too.
    cfgdoc::CfgDoc doc;
    if (doc.LoadFile(path)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(doc.nameList.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize()));
}
BENCHMARK(BM_LoadFile)->Unit(benchmark::kMillisecond);

void BM_GetNamesWithPattern(benchmark::State& state) {
  cfgdoc::CfgDoc doc;
  doc.LoadFile(LargeFile());
  // The pattern is compiled anew on each call. It matches 100,000 of the 100,001 names, all but
  // the default section.
  for (auto _ : state) benchmark::DoNotOptimize(doc.GetNames("^domain<.+>$").size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * doc.nameList.size()));
}
BENCHMARK(BM_GetNamesWithPattern)->Unit(benchmark::kMillisecond);

}  // namespace
