// Reading a header folded over many continuation lines: the time must grow with the size
// of the value, not with its square (run with --benchmark_filter=Continuation to see the
// fitted complexity).

#include <benchmark/benchmark.h>

#include <string>

#include "http/messages/NetHeaderList.h"

namespace {

void BM_GetHeaderWithContinuationLines(benchmark::State& state) {
  // Lines of 16 bytes: a blank and 15 letters.
  const auto lines = static_cast<std::int32_t>(state.range(0));
  TNetHeaderList list;
  list.Add("X-Long: start");
  for (std::int32_t i = 0; i < lines; ++i) {
    list.Add(" " + std::string(15, static_cast<char>('a' + i % 26)));
  }
  list.Add("Host: h");
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.GetHeader("X-Long"));
  }
  state.SetComplexityN(lines);
  state.SetBytesProcessed(state.iterations() * lines * 16);
}
// 10 000 to 20 000 lines: 160 KB to 320 KB of value.
BENCHMARK(BM_GetHeaderWithContinuationLines)
    ->RangeMultiplier(2)
    ->Range(1250, 20000)
    ->Complexity()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
