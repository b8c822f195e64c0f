# Idle cost and footprint of the whole program against its floor: the two
# floor programs and the token helper of bench/idle/run (see docs/testing.md).
add_executable(idle_floor_link ${CMAKE_CURRENT_LIST_DIR}/idle/floor_link.cpp)
target_link_libraries(idle_floor_link PRIVATE platform gRPC::grpc++ OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(idle_floor_link PRIVATE ${PROJECT_SOURCE_DIR})
pkg_check_modules(IDLE_GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_executable(idle_floor_webviews ${CMAKE_CURRENT_LIST_DIR}/idle/floor_webviews.cpp)
target_link_libraries(idle_floor_webviews PRIVATE PkgConfig::IDLE_GTK_WEBKIT)
add_executable(idle_store_token ${CMAKE_CURRENT_LIST_DIR}/idle/store_token.cpp)
target_link_libraries(idle_store_token PRIVATE platform_secret)
target_include_directories(idle_store_token PRIVATE ${PROJECT_SOURCE_DIR})
# Start-up time (bench/startup/run): reports the windows a program maps.
find_package(X11 REQUIRED)
add_executable(startup_watch ${CMAKE_CURRENT_LIST_DIR}/startup/watch.cpp)
target_link_libraries(startup_watch PRIVATE X11::X11)
