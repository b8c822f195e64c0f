// Our request decoder and response encoder against the generated protobuf
// code on the same messages (a ClientConnectionInfo with every field, a
// state report, an approval), and a size sweep over a hostile request whose
// oneof field repeats many times (decoding must stay linear in its size).
#include <benchmark/benchmark.h>

#include "host.pb.h"
#include "session/protocol.h"

namespace {

std::string sample_conn_info() {
  host::ClientConnectionRequest r;
  auto* ci = r.mutable_conn_info();
  ci->set_id("client-0123456789abcdef");
  ci->set_session_id("session-0123456789abcdef");
  ci->set_first_name("Ann");
  ci->set_last_name("Example");
  ci->set_email("ann@example.org");
  ci->set_user_agent("Mozilla/5.0 (X11; Linux x86_64)");
  ci->mutable_auth()->set_auth_type(2);
  ci->mutable_auth()->set_id("auth-0123456789");
  return r.SerializeAsString();
}

std::string sample_state() {
  host::ClientConnectionRequest r;
  r.mutable_state()->set_conn_state(1);
  r.mutable_state()->set_num_gamepads(2);
  return r.SerializeAsString();
}

void BM_DecodeConnInfo_Ours(benchmark::State& st) {
  const auto wire = sample_conn_info();
  for (auto _ : st) benchmark::DoNotOptimize(TarnWickV2::session::decode_client_connection_request(wire));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(wire.size()));
}
void BM_DecodeConnInfo_Generated(benchmark::State& st) {
  const auto wire = sample_conn_info();
  for (auto _ : st) {
    host::ClientConnectionRequest r;
    benchmark::DoNotOptimize(r.ParseFromString(wire));
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(wire.size()));
}
void BM_DecodeState_Ours(benchmark::State& st) {
  const auto wire = sample_state();
  for (auto _ : st) benchmark::DoNotOptimize(TarnWickV2::session::decode_client_connection_request(wire));
}
void BM_DecodeState_Generated(benchmark::State& st) {
  const auto wire = sample_state();
  for (auto _ : st) {
    host::ClientConnectionRequest r;
    benchmark::DoNotOptimize(r.ParseFromString(wire));
  }
}
void BM_EncodeApproval_Ours(benchmark::State& st) {
  TarnWickV2::session::ClientConnectionResponse r;
  r.payload = TarnWickV2::session::ClientApproval{true, "Connection approved"};
  for (auto _ : st) benchmark::DoNotOptimize(TarnWickV2::session::encode(r));
}
void BM_EncodeApproval_Generated(benchmark::State& st) {
  host::ClientConnectionResponse r;
  r.mutable_approval()->set_approved(true);
  r.mutable_approval()->set_message("Connection approved");
  for (auto _ : st) benchmark::DoNotOptimize(r.SerializeAsString());
}

// A session init with an n-byte session id, then n/2 empty repeats of the
// same oneof field: each repeat merges into what came before.
std::string repeated_oneof(std::size_t n) {
  host::SessionRequest first;
  first.mutable_init()->set_session_id(std::string(n, 'x'));
  std::string wire = first.SerializeAsString();
  for (std::size_t i = 0; i < n / 2; ++i) wire += std::string("\x0a\x00", 2);
  return wire;
}

void BM_DecodeRepeatedOneof_Ours(benchmark::State& st) {
  const auto wire = repeated_oneof(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(TarnWickV2::session::decode_session_request(wire));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(wire.size()));
  st.SetComplexityN(static_cast<int64_t>(wire.size()));
}
void BM_DecodeRepeatedOneof_Generated(benchmark::State& st) {
  const auto wire = repeated_oneof(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) {
    host::SessionRequest r;
    benchmark::DoNotOptimize(r.ParseFromString(wire));
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(wire.size()));
  st.SetComplexityN(static_cast<int64_t>(wire.size()));
}

BENCHMARK(BM_DecodeConnInfo_Ours);
BENCHMARK(BM_DecodeConnInfo_Generated);
BENCHMARK(BM_DecodeState_Ours);
BENCHMARK(BM_DecodeState_Generated);
BENCHMARK(BM_EncodeApproval_Ours);
BENCHMARK(BM_EncodeApproval_Generated);
// Up to the case (2,000,000 bytes of id and 1,000,000 repeats, about 4 MB).
BENCHMARK(BM_DecodeRepeatedOneof_Ours)->RangeMultiplier(4)->Range(1 << 11, 2'000'000)->Complexity(benchmark::oN);
BENCHMARK(BM_DecodeRepeatedOneof_Generated)->RangeMultiplier(4)->Range(1 << 11, 2'000'000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
