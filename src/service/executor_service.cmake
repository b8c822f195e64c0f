# Executor service control: install, start, stop, remove and query the executor's service.
add_library(executor_service STATIC ${CMAKE_CURRENT_LIST_DIR}/executor_service.cpp)
target_include_directories(executor_service PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(executor_service PUBLIC platform fmt::fmt nlohmann_json::nlohmann_json)
