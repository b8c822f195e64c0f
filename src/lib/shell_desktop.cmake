# The desktop shell's application layer over GTK/WebKit (entry, set-up,
# command line, bridge routing, loading hand-over, windows) and the program.
add_library(shell_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loading.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_bodies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_shell.cpp
  ${PROJECT_SOURCE_DIR}/src/window/mod.cpp)
target_include_directories(shell_lib PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(shell_lib PUBLIC platform_desktop shell_core service_manager executor_service service_core
  stronghold qtx update tray platform)
if(QUILLORY_TEST_HOOKS)
  target_compile_definitions(shell_lib PRIVATE QUILLORY_TEST_HOOKS=1)
endif()

add_executable(quillory-streamer ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(quillory-streamer PRIVATE shell_lib frontend_assets)
set_target_properties(quillory-streamer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
