# Start latency of a session over real sockets with the fake executor and the
# fake session program, and the CPU time of idle supervisors. A plain program:
#   supervisor_bench [starts=50] [idle_seconds=60] [idle_sessions=100]
add_executable(supervisor_bench ${CMAKE_CURRENT_LIST_DIR}/supervisor_bench.cpp)
target_link_libraries(supervisor_bench PRIVATE session_manager test_support)
add_dependencies(supervisor_bench fake_executor_py fake_session_peer)
