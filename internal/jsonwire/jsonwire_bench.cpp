// Reading a large "peers" message: the envelope reader plus the payload rule against a plain
// nlohmann parse of the same bytes. The reader should stay within twice the plain parse.
#include "jsonwire/jsonwire.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

namespace {

// About 2 MB: 10 000 peers with every field the controller sends.
std::string peersMessage(int peerCount) {
  std::string out = R"({"type":"peers","payload":[)";
  for (int i = 0; i < peerCount; ++i) {
    if (i > 0) {
      out += ',';
    }
    out +=
        fmt::format(R"({{"public_key":"{:064x}","allowed_ips":["10.{}.{}.{}/32","fd00::{:x}/128"],)"
                    R"("endpoint":"203.0.{}.{}:{}","keep_alive":25,"is_subnet_router":{},)"
                    R"("subnets":["192.168.{}.0/24","172.16.{}.0/24"]}})",
                    i * 2654435761u, i >> 16, (i >> 8) & 255, i & 255, i, (i >> 8) & 255, i & 255,
                    51820 + i % 100, i % 2 == 0 ? "true" : "false", i & 255, (i >> 8) & 255);
  }
  out += "]}";
  return out;
}

const std::string& message() {
  // Built once, on the first call. The benchmarks call message() before their loops, so building
  // the text is not part of the measured time.
  static const std::string bytes = peersMessage(10000);
  return bytes;
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& bytes = message();
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(bytes);
    // Keeps the compiler from dropping a parse whose result is unused. The value is also destroyed
    // inside the loop, so freeing it counts as well.
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_UnmarshalMessageAndDecodePeers(benchmark::State& state) {
  const std::string& bytes = message();
  for (auto _ : state) {
    auto decoded = mesh::jsonwire::unmarshalMessage(bytes);
    if (!decoded.ok()) {
      state.SkipWithError(decoded.error().message().c_str());
      // SkipWithError does not leave the loop by itself, and the code below needs a decoded
      // message.
      break;
    }
    auto peers = mesh::jsonwire::decodePeers(decoded->Payload);
    benchmark::DoNotOptimize(peers);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_UnmarshalMessageAndDecodePeers)->Unit(benchmark::kMillisecond);

void BM_UnmarshalMessageOnly(benchmark::State& state) {
  const std::string& bytes = message();
  for (auto _ : state) {
    auto decoded = mesh::jsonwire::unmarshalMessage(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_UnmarshalMessageOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
