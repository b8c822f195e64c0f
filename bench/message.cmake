# Decoding speed of the backend's messages against a plain DOM parse.
add_executable(message_bench ${CMAKE_CURRENT_LIST_DIR}/message_bench.cpp)
target_link_libraries(message_bench PRIVATE host_message benchmark::benchmark)
