# A client's join round trip over the real session pipe socket against a bare
# gRPC echo over a Unix socket, in the same run. A plain program:
#   join_roundtrip_bench [rounds=2000] [warmup=100]
add_executable(join_roundtrip_bench ${CMAKE_CURRENT_LIST_DIR}/join_roundtrip_bench.cpp)
target_link_libraries(join_roundtrip_bench PRIVATE tarnwick_session)
target_include_directories(join_roundtrip_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
