# The lock rules written in the code (base/thread_annotations.h) checked by
# clang's thread-safety analysis, as errors, over the translation units of
# the store's engines and of the disk cache's manager. The build itself is
# g++'s; clang only reads these files (-fsyntax-only), each one again when
# it or a header it includes changes.
#
# clang 16 or later: it is the first to implement the conditionally trivial
# special members (P0848) that libstdc++ 12's <expected> relies on, but it
# still announces the older concepts of C++20 (__cpp_concepts 201907), for
# which that <expected> declares nothing; the macro is raised here.
include_guard(GLOBAL)

find_program(QV_CLANGXX NAMES clang++-16 clang++-17 clang++-18 clang++-19)
if(NOT QV_CLANGXX)
  # make test installs it (scripts/deps.sh --moto); other builds go without.
  message(WARNING "no clang++ 16 or later (Debian: clang-16): the thread-safety check is left out")
  return()
endif()

file(GLOB _qv_tsa_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/orbelkv/engine/*.cc"
  "${CMAKE_SOURCE_DIR}/internal/cache/*.cc")
list(FILTER _qv_tsa_sources EXCLUDE REGEX "_test(ing)?\\.cc$")

set(_qv_tsa_flags -std=c++2b -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror
  -Wno-potentially-evaluated-expression
  -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
  -I${CMAKE_SOURCE_DIR} -isystem ${CMAKE_BINARY_DIR}/api/gen)

set(_qv_tsa_stamps "")
foreach(_src IN LISTS _qv_tsa_sources)
  file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}" "${_src}")
  set(_stamp "${CMAKE_BINARY_DIR}/thread_safety/${_rel}.checked")
  add_custom_command(
    OUTPUT "${_stamp}"
    COMMAND ${QV_CLANGXX} ${_qv_tsa_flags} -MD -MF "${_stamp}.d" -MT "${_stamp}" "${_src}"
    COMMAND ${CMAKE_COMMAND} -E touch "${_stamp}"
    DEPENDS "${_src}"
    DEPFILE "${_stamp}.d"
    COMMENT "Thread-safety analysis of ${_rel}"
    VERBATIM)
  list(APPEND _qv_tsa_stamps "${_stamp}")
endforeach()
add_custom_target(thread_safety_check ALL DEPENDS ${_qv_tsa_stamps})
# The cache's files include the generated protobuf headers.
add_dependencies(thread_safety_check qv_api)
