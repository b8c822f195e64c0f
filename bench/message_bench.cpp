// Messages per second for a typical start_session frame and a 1,000-entry
// active-sessions reply, each beside nlohmann::json::parse of the same text.
// The strict readers should stay within 2x of the plain parse.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tarnwick_host_service/src/host/message.h"

namespace {

using TarnWickV2::host::ActiveSessionsResponse;
using TarnWickV2::host::BackendMessage;

const std::string kStartSession =
    R"({"type":"start_session","source":{"type":"host","id":null},)"
    R"("target":{"type":"client","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"},)"
    R"("payload":{"session_id":"3f1c9a2e-5b7d-4e8f-9a0b-1c2d3e4f5a6b"}})";

// The count field and the array length both come from n, so they agree: n = 2 gives a count of 2
// with session-0 and session-1, and n = 0 gives an empty array.
std::string active_sessions(int n) {
  std::string s = R"({"count":)" + std::to_string(n) + R"(,"data":[)";
  for (int i = 0; i < n; ++i) {
    // The comma goes before each entry but the first, since JSON allows none after the last.
    if (i) s += ',';
    s += R"({"id":"session-)" + std::to_string(i) +
         R"(","device_id":"device-42","owner_id":"owner-7","org_id":null,)"
         R"("started_at":"2026-01-01T12:00:00Z","ended_at":null,"end_reason":null})";
  }
  return s + "]}";
}

void BM_DecodeStartSession(benchmark::State& state) {
  for (auto _ : state) {
    auto m = BackendMessage::decode(kStartSession);
    if (!m) state.SkipWithError("decode failed");
    // Keeps the optimiser from dropping a decode whose result is otherwise unused.
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeStartSession);

void BM_JsonParseStartSession(benchmark::State& state) {
  // Needs no failure branch: parse throws on malformed text.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kStartSession));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonParseStartSession);

void BM_DecodeActiveSessions1000(benchmark::State& state) {
  // Built ahead of the loop so that its cost stays out of the timing.
  const std::string body = active_sessions(1000);
  for (auto _ : state) {
    auto r = ActiveSessionsResponse::decode(body);
    // The failure test comes first, so data is read only from a successful decode.
    if (!r || r->data.size() != 1000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  // One item is a whole reply, so 1,000 entries count once.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeActiveSessions1000);

void BM_JsonParseActiveSessions1000(benchmark::State& state) {
  const std::string body = active_sessions(1000);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonParseActiveSessions1000);

}  // namespace

BENCHMARK_MAIN();
