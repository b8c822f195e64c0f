# Decoding and encoding speed of the session host's messages, against the
# generated protobuf code for the same messages.
quillory_add_proto(session_host_proto_bench_pb ${PROJECT_SOURCE_DIR}/tarnwick_host_service/src/session/host.proto)
add_executable(session_protocol_bench ${CMAKE_CURRENT_LIST_DIR}/session_protocol_bench.cpp)
target_link_libraries(session_protocol_bench PRIVATE tarnwick_session session_host_proto_bench_pb
  benchmark::benchmark)
