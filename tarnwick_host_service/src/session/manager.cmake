# Session table and supervisors.
add_library(session_manager STATIC
  ${CMAKE_CURRENT_LIST_DIR}/manager.cpp ${CMAKE_CURRENT_LIST_DIR}/supervisor.cpp)
target_link_libraries(session_manager PUBLIC tarnwick_session elevated_executor)
