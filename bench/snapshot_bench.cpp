// Building and serialising HostStateSnapshot as the number of sessions grows
// (4 admitted clients each, a full activity log). The cost should grow
// linearly: ten times the sessions within eleven times the time.
// BM_Snapshot is the publication as the host does it (the sessions' texts,
// kept in one block in id order, copied under the read lock with each
// uptime put in); BM_EditThenPublish adds the edit of one session that comes
// before it (its text rewritten in the block); BM_CopyThenJson the earlier way
// (a deep copy first, every record written), and BM_SnapOnly and BM_Json split
// that one. Goal: 3,200 sessions within 11x of 320 (BM_Snapshot and
// BM_EditThenPublish, wall time), in every run.
#include <benchmark/benchmark.h>

#include "src/service/status.h"

namespace {

using namespace vexaloft_host_v2_lib::service;
using TarnWickV2::host::ConnectionState;

HostState make_state(int sessions) {
  HostState s;
  const auto now = s.monotonic_clock()->now();
  for (int i = 0; i < sessions; ++i) {
    SessionRecord rec;
    rec.id = "session-" + std::to_string(i);
    rec.started_at = now - std::chrono::seconds(i);
    for (int c = 0; c < 4; ++c) {
      ClientRecord cr;
      cr.id = rec.id + "-client-" + std::to_string(c);
      cr.first_name = "First";
      cr.last_name = c % 2 ? std::optional<std::string>("Last") : std::nullopt;
      cr.profile_pic = "https://example.test/p.png";
      cr.num_gamepads = static_cast<std::uint32_t>(c);
      cr.connection_state = ConnectionState::Connected;
      rec.clients.emplace(cr.id, std::move(cr));
    }
    s.sessions.insert_or_assign(std::move(rec));
  }
  for (int e = 0; e < 50; ++e) s.push_event("session_state", "Session x -> conn=connected, video=running, audio=running");
  return s;
}

void BM_Snapshot(benchmark::State& st) {
  const HostState state = make_state(static_cast<int>(st.range(0)));
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto json = host_status_json(state);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  st.counters["json_bytes"] = static_cast<double>(bytes);
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_Snapshot)->Arg(32)->Arg(320)->Arg(3200)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

void BM_EditThenPublish(benchmark::State& st) {
  HostState state = make_state(static_cast<int>(st.range(0)));
  const std::string id = "session-" + std::to_string(st.range(0) / 2);
  std::uint32_t pads = 0;
  for (auto _ : st) {
    state.sessions.edit(id, [&](SessionRecord& r) { r.clients.begin()->second.num_gamepads = ++pads % 4; });
    auto json = host_status_json(state);
    benchmark::DoNotOptimize(json);
  }
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_EditThenPublish)->Arg(32)->Arg(320)->Arg(3200)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

void BM_CopyThenJson(benchmark::State& st) {
  const HostState state = make_state(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto json = host_status_json(state.snapshot());
    benchmark::DoNotOptimize(json);
  }
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_CopyThenJson)->Arg(32)->Arg(320)->Arg(3200)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

void BM_SnapOnly(benchmark::State& st) {
  const HostState state = make_state(static_cast<int>(st.range(0)));
  for (auto _ : st) { auto s = state.snapshot(); benchmark::DoNotOptimize(s); }
}
BENCHMARK(BM_SnapOnly)->Arg(32)->Arg(320)->Arg(3200)->Unit(benchmark::kMicrosecond);
void BM_Json(benchmark::State& st) {
  const auto snap = make_state(static_cast<int>(st.range(0))).snapshot();
  for (auto _ : st) { auto j = host_status_json(snap); benchmark::DoNotOptimize(j); }
}
BENCHMARK(BM_Json)->Arg(32)->Arg(320)->Arg(3200)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
