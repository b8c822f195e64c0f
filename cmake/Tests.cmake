# quillory_add_test(<name> LABEL <unit|integration|desktop> SOURCES ... LIBS ...)
# One executable and one CTest entry per suite.

# Where the test peers are: ctest passes these as PEER_PYTHON, PEERS_DIR and
# PEERS_BUILD_DIR, and `test_support` builds them in as the fallback of
# tests/support/peers.h for a test run by hand. PEER_PYTHON is set before
# this file is included.
set(QUILLORY_PEERS_DIR ${PROJECT_SOURCE_DIR}/tests/peers)
set(QUILLORY_PEERS_BUILD_DIR ${PROJECT_BINARY_DIR}/tests/peers)

# The tests' shared helpers (tests/support, tests/fakes) and where the peers
# are; linked by every test, the benchmarks that start peers, and the fakes'
# own libraries.
add_library(test_support INTERFACE)
target_include_directories(test_support INTERFACE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(test_support INTERFACE
  QUILLORY_TEST_PEER_PYTHON="${PEER_PYTHON}"
  QUILLORY_TEST_PEERS_DIR="${QUILLORY_PEERS_DIR}"
  QUILLORY_TEST_PEERS_BUILD_DIR="${QUILLORY_PEERS_BUILD_DIR}")

# The watchdog on every runtime of a test binary (a runtime held too long
# fails the suite), used by every test main.
add_library(test_watchdog STATIC ${PROJECT_SOURCE_DIR}/tests/support/runtime_watchdog.cpp)
target_link_libraries(test_watchdog PUBLIC test_support platform GTest::gtest)

# The main of every test binary (tests/support/test_main.cpp): logging from
# the environment as in the program, a failure for a process left behind, and
# the runtime watchdog.
add_library(test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
target_link_libraries(test_main PUBLIC test_support test_watchdog platform GTest::gtest)

# PREFIX runs the suite through a wrapper (a private D-Bus session, a keyring,
# an X server); ARGS are given to the suite; ENV adds "NAME=value" entries.
function(quillory_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;PREFIX;ARGS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support test_main GTest::gtest GTest::gmock)
  quillory_add_test_run(${name} TARGET ${name} LABEL "${T_LABEL}" TIMEOUT "${T_TIMEOUT}"
    PREFIX ${T_PREFIX} ARGS ${T_ARGS} ENV ${T_ENV})
endfunction()

# A further CTest entry for a suite built by quillory_add_test, run in another
# setting (for example without a session bus).
function(quillory_add_test_run name)
  cmake_parse_arguments(T "" "TARGET;LABEL;TIMEOUT" "PREFIX;ARGS;ENV" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_PREFIX} $<TARGET_FILE:${T_TARGET}> ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QUILLORY_LOG=debug;PEER_PYTHON=${PEER_PYTHON};PEERS_DIR=${QUILLORY_PEERS_DIR};PEERS_BUILD_DIR=${QUILLORY_PEERS_BUILD_DIR};${T_ENV}")
endfunction()
