# quillory_add_test(<name> LABEL <unit|integration|desktop> SOURCES ... LIBS ...)
# One executable and one CTest entry per suite.
function(quillory_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QUILLORY_LOG=debug;PEER_PYTHON=${PEER_PYTHON};PEERS_DIR=${PROJECT_SOURCE_DIR}/tests/peers;PEERS_BUILD_DIR=${PROJECT_BINARY_DIR}/tests/peers")
endfunction()
