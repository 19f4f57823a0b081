# Helpers that keep each package's CMakeLists.txt to a few lines.
#
#   qv_library(<target> SOURCES a.cc b.cc DEPS other_target ...)
#   qv_test(<target> SOURCES a_test.cc ... DEPS ...)      one gtest binary per package
#   qv_bench(<target> SOURCES a_bench.cc ... DEPS ...)
include_guard(GLOBAL)

function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# GoogleTest's and GoogleMock's headers cost every test file about 2 s of a
# cold sanitized compile; they are precompiled once, in qv_test_pch, and every
# test target reuses that header. Its flags must be the test targets' own
# (the global ones plus GoogleTest's definitions); a target whose flags
# differ gets a -Winvalid-pch warning and reads the headers as text.
# With ccache, GCC's preprocessed output must name the precompiled header
# (-fpch-preprocess) for ccache to hash it and run the compiler with it.
# -pthread defines _REENTRANT, which the C library's headers test: the
# targets that reach gRPC or Abseil compile with it, so all test targets and
# the header do, or GCC would refuse the header to half of them.
set(QV_PCH_OPTIONS -pthread $<$<CXX_COMPILER_ID:GNU>:-fpch-preprocess>)

function(_qv_test_pch)
  if(TARGET qv_test_pch)
    return()
  endif()
  set(_src "${CMAKE_BINARY_DIR}/qv_test_pch.cc")
  if(NOT EXISTS "${_src}")
    file(WRITE "${_src}" "// Compiles the precompiled test header; nothing else.\n")
  endif()
  add_library(qv_test_pch OBJECT "${_src}")
  target_link_libraries(qv_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(qv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  target_compile_options(qv_test_pch PRIVATE ${QV_PCH_OPTIONS})
endfunction()

function(qv_test name)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(QV_TEST_PCH)
    _qv_test_pch()
    target_precompile_headers(${name} REUSE_FROM qv_test_pch)
    target_compile_options(${name} PRIVATE ${QV_PCH_OPTIONS})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT QV_MOTO_STATE=${QV_MOTO_STATE}
               FIXTURES_REQUIRED moto)
endfunction()

function(qv_bench name)
  if(NOT QV_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

# One package = one directory = one library and one test binary:
#   qv_package(<name> DEPS ... [TEST_DEPS ...] [TEST_TIMEOUT s])
# The library takes every *.cc of the directory except *_test.cc; the test
# binary (<name>_test) takes every *_test.cc. A package without sources is an
# INTERFACE library.
function(qv_package name)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(_srcs "")
  set(_tests "")
  foreach(f IN LISTS _all)
    get_filename_component(_n "${f}" NAME)
    if(_n IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    if(_n MATCHES "_test(ing)?\\.cc$")
      list(APPEND _tests "${f}")
    else()
      list(APPEND _srcs "${f}")
    endif()
  endforeach()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(_tests)
    qv_test(${name}_test SOURCES ${_tests} DEPS ${name} ${ARG_TEST_DEPS} TIMEOUT ${ARG_TEST_TIMEOUT})
  endif()
endfunction()
