// Throughput of the connection's reading on loopback sockets, for comparison between
// changes. Built as ostrel_net_connection_bench; never run by ctest.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "net/connection/NetTCPConnection.h"
#include "tests/support/LoopbackPeer.h"

namespace {

// A peer that sends ABlock again and again until the client goes (bounded in count).
std::unique_ptr<TLoopbackPeer> StreamingPeer(const std::string& ABlock) {
  return std::make_unique<TLoopbackPeer>([ABlock](TLoopbackPeer::TSession& session) {
    for (int i = 0; i < 1000000 && session.TrySend(ABlock); ++i) {
    }
  });
}

// Many short lines, as in a header block: one ReadLine per iteration.
void BM_ReadLineShortLines(benchmark::State& state) {
  const std::string line = "X-Header-Name: some value 0123456789\r\n";
  std::string block;
  while (block.size() < 65536) {
    block += line;
  }
  auto peer = StreamingPeer(block);
  auto client = ConnectedClient(*peer, 10000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(client->ReadLine());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
  client.reset();  // the peer's send fails and its script ends
}
BENCHMARK(BM_ReadLineShortLines);

// A large counted body into a memory stream: one body per iteration.
void BM_ReadToStreamLargeBody(benchmark::State& state) {
  const auto bodySize = static_cast<std::int32_t>(state.range(0));
  const std::string block(1 << 20, 'b');
  auto peer = StreamingPeer(block);
  auto client = ConnectedClient(*peer, 10000);
  TMemoryStream stream;
  for (auto _ : state) {
    stream.SetPosition(0);
    client->ReadToStream(stream, bodySize, false);
    benchmark::DoNotOptimize(stream.Memory());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bodySize));
  client.reset();
}
BENCHMARK(BM_ReadToStreamLargeBody)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
