# Cost of building and serialising the host status snapshot.
add_executable(snapshot_bench ${CMAKE_CURRENT_LIST_DIR}/snapshot_bench.cpp)
target_link_libraries(snapshot_bench PRIVATE service_core benchmark::benchmark)
