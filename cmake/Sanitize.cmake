# Instrumented builds, each in its own build folder:
#   QUILLORY_SANITIZE=address,undefined or thread (g++): the whole tree,
#     tests included (scripts/test --sanitize=...).
#   QUILLORY_FUZZ=ON (clang-16): libFuzzer harnesses under fuzz/ with address
#     and undefined-behaviour checks (scripts/fuzz).
set(QUILLORY_SANITIZE "" CACHE STRING "Sanitizers for the whole build: address,undefined or thread")
option(QUILLORY_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)

if(QUILLORY_SANITIZE AND QUILLORY_FUZZ)
  message(FATAL_ERROR "QUILLORY_SANITIZE and QUILLORY_FUZZ are separate builds")
endif()

if(QUILLORY_SANITIZE)
  # Stop at the first finding so ctest reports it as a failed suite.
  add_compile_options(-fsanitize=${QUILLORY_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUILLORY_SANITIZE})
  if(QUILLORY_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's reference counts and fenced blocks use atomic_thread_fence,
    # which the thread sanitizer does not model (so an executor freed on
    # another thread can read as a race); g++ warns at every such use.
    add_compile_options(-Wno-tsan)
  endif()
endif()

if(QUILLORY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLORY_FUZZ needs clang (CXX=clang++-16)")
  endif()
  # libstdc++ 12 offers <expected> only when __cpp_concepts >= 202002L; clang 16
  # implements what it relies on (conditionally trivial special members) but
  # still reports 201907L.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  # Everything is instrumented for coverage; only the harnesses link the
  # fuzzer's main (quillory_add_fuzzer in fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
