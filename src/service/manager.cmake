# Host service manager: the controller callbacks, the host service lifecycle
# and the compatibility check. Needs the host service library (backend link
# and session host) and the executor client.
add_library(service_manager STATIC
  ${CMAKE_CURRENT_LIST_DIR}/controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mod.cpp)
target_include_directories(service_manager PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(service_manager PUBLIC service_core executor_service elevated_executor host_service
  platform fmt::fmt)
