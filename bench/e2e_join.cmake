# A client's join end to end (host service manager, backend link, session
# host) with the fake backend, fake executor and fake session program as
# processes: the host's share of each leg against a bare gRPC echo over a
# Unix socket, in the same run. A plain program:
#   e2e_join_bench [rounds=1000] [warmup=100]
add_executable(e2e_join_bench ${CMAKE_CURRENT_LIST_DIR}/e2e_join_bench.cpp)
target_link_libraries(e2e_join_bench PRIVATE service_manager fake_backend_driver test_support)
target_include_directories(e2e_join_bench PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(e2e_join_bench fake_executor_py fake_session_peer)
