# Host service manager core: status model and service slot, client approvals,
# host configuration.
add_library(service_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clients.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_config_yaml.cpp)
target_include_directories(service_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(service_core PUBLIC platform nlohmann_json::nlohmann_json yaml-cpp fmt::fmt)
