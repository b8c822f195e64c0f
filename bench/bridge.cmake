# The command bridge's round trip in a real web view against a bare WebKit
# script-message echo; needs a display (tests/desktop/with-display):
#   bridge_bench [batches=30] [batch=500]
pkg_check_modules(BRIDGE_GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_executable(bridge_bench ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp)
target_link_libraries(bridge_bench PRIVATE shell_lib PkgConfig::BRIDGE_GTK_WEBKIT)
target_include_directories(bridge_bench PRIVATE ${PROJECT_SOURCE_DIR})
