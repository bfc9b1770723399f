// Reading a large "peers" message, 10 000 and 50 000 peers: the agent's reader, which decodes the
// payload straight into the peer records, against a plain nlohmann parse of the same bytes into a
// document. The reader should take no longer than the plain parse. The reference decoder of the
// tests (payload built as a document, then walked) is measured too.
#include "jsonwire/jsonwire.h"

#include "jsonwire_oracle/document_decoder.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <string>

namespace {

// Every field the controller sends; about 2 MB per 10 000 peers. With `typeLast` the kind comes
// after the payload, which the reader then decodes in a second pass.
std::string peersMessage(int peerCount, bool typeLast) {
  std::string out = typeLast ? R"({"payload":[)" : R"({"type":"peers","payload":[)";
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
  out += typeLast ? R"(],"type":"peers"})" : "]}";
  return out;
}

const std::string& message(int peerCount, bool typeLast = false) {
  static const std::string small = peersMessage(10000, false);
  static const std::string large = peersMessage(50000, false);
  static const std::string smallTypeLast = peersMessage(10000, true);
  static const std::string largeTypeLast = peersMessage(50000, true);
  if (typeLast) {
    return peerCount == 10000 ? smallTypeLast : largeTypeLast;
  }
  return peerCount == 10000 ? small : large;
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& bytes = message(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_NlohmannParse)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void decodeMessage(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    auto decoded = mesh::jsonwire::unmarshalMessage(bytes);
    if (!decoded.ok() || decoded->Peers.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the message did not decode to its peers");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The usual message: the kind first, the payload decoded in the same pass.
void BM_UnmarshalMessage(benchmark::State& state) {
  decodeMessage(state, message(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_UnmarshalMessage)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_UnmarshalMessageTypeLast(benchmark::State& state) {
  decodeMessage(state, message(static_cast<int>(state.range(0)), true));
}
BENCHMARK(BM_UnmarshalMessageTypeLast)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_DocumentPath(benchmark::State& state) {
  const std::string& bytes = message(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto decoded = mesh::jsonwire::oracle::decodeMessage(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DocumentPath)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
