# Install rules of the store: the libraries of orbelkv::orbelkv (and, when
# built, orbelkv::objstore) with every library of ours they link, the public
# headers and the runtime's, and a CMake package, so that an application
# outside this tree can
#   find_package(orbelkv REQUIRED)
#   target_link_libraries(app PRIVATE orbelkv::orbelkv)
# The engine's headers (engine/, internal/) are not installed: the public
# ones include none of them.
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Our own (non-imported) libraries that the given targets link, themselves
# included.
function(_orbelkv_closure out)
  set(_seen "")
  set(_queue ${ARGN})
  while(_queue)
    list(POP_FRONT _queue _t)
    if(NOT TARGET "${_t}" OR "${_t}" IN_LIST _seen)
      continue()
    endif()
    get_target_property(_imported "${_t}" IMPORTED)
    if(_imported)
      continue()
    endif()
    list(APPEND _seen "${_t}")
    get_target_property(_libs "${_t}" INTERFACE_LINK_LIBRARIES)
    if(_libs)
      list(APPEND _queue ${_libs})
    endif()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

set(_roots orbelkv)
if(TARGET orbelkv_objstore)
  list(APPEND _roots orbelkv_objstore)
endif()
_orbelkv_closure(_targets ${_roots})
foreach(_t IN LISTS _targets)
  # orbelkv_sst is orbelkv::sst outside; base stays orbelkv::base.
  string(REGEX REPLACE "^orbelkv_" "" _name "${_t}")
  set_target_properties(${_t} PROPERTIES EXPORT_NAME ${_name})
endforeach()
# The tree's sources include from its root; an installed prefix from include/.
target_include_directories(base INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(base INTERFACE cxx_std_23)

install(TARGETS ${_targets} EXPORT orbelkvTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT orbelkvTargets NAMESPACE orbelkv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orbelkv)

file(GLOB _public_headers "${CMAKE_SOURCE_DIR}/orbelkv/*.h")
install(FILES ${_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbelkv)
install(FILES ${CMAKE_SOURCE_DIR}/orbelkv/objstore/object_store.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbelkv/objstore)
install(FILES ${CMAKE_SOURCE_DIR}/orbelkv/objstore/contract/contract.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbelkv/objstore/contract)
install(FILES ${CMAKE_SOURCE_DIR}/orbelkv/blockcache/blockcache.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbelkv/blockcache)
if(TARGET orbelkv_objstore)
  # fs.h and s3.h, and the headers of the S3 client they include.
  file(GLOB _objstore_headers "${CMAKE_SOURCE_DIR}/orbelkv/objstore/*.h")
  list(FILTER _objstore_headers EXCLUDE REGEX "_testing\\.h$")
  install(FILES ${_objstore_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbelkv/objstore)
endif()
file(GLOB _base_headers "${CMAKE_SOURCE_DIR}/base/*.h")
list(FILTER _base_headers EXCLUDE REGEX "(_testing|printable_table)\\.h$")
install(FILES ${_base_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/base)

set(ORBELKV_WITH_OBJECT_STORES OFF)
if(TARGET orbelkv_objstore)
  set(ORBELKV_WITH_OBJECT_STORES ON)
endif()
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/orbelkvConfig.cmake.in
  ${CMAKE_BINARY_DIR}/orbelkvConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orbelkv)
install(FILES ${CMAKE_BINARY_DIR}/orbelkvConfig.cmake DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orbelkv)
