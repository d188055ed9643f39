# The CMake package of the engine's layers (those added with EXPORT_AS, see
# Layer.cmake): for an installed copy, and for a project that adds this one
# as a subdirectory and then calls find_package(Tavrin).
include(CMakePackageConfigHelpers)

get_property(tavrin_layers GLOBAL PROPERTY TAVRIN_PACKAGE_LAYERS)
set(tavrin_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tavrin)
set(tavrin_gen_dir ${PROJECT_BINARY_DIR}/package)

write_basic_package_version_file(${tavrin_gen_dir}/TavrinConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)

# find_package looks in CMAKE_FIND_PACKAGE_REDIRECTS_DIR first: a config there
# that finds nothing lets find_package(Tavrin) succeed on the Tavrin:: aliases
# of this build.
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/tavrin-config.cmake
  "# Tavrin is part of this build: its Tavrin:: targets already exist.\n")
configure_file(${tavrin_gen_dir}/TavrinConfigVersion.cmake
  ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/tavrin-config-version.cmake COPYONLY)

if(NOT TAVRIN_INSTALL)
  return()
endif()

install(TARGETS ${tavrin_layers} EXPORT TavrinTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT TavrinTargets NAMESPACE Tavrin:: DESTINATION ${tavrin_cmake_dir} COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TavrinConfig.cmake.in
  ${tavrin_gen_dir}/TavrinConfig.cmake INSTALL_DESTINATION ${tavrin_cmake_dir})
install(FILES ${tavrin_gen_dir}/TavrinConfig.cmake ${tavrin_gen_dir}/TavrinConfigVersion.cmake
  DESTINATION ${tavrin_cmake_dir} COMPONENT dev)

# tavrin.pc finds its prefix from its own place, so that the same file serves
# an install under any prefix and the Debian package. Its libraries come
# highest layer first, as a static link wants them.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(tavrin_pc_prefix ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH tavrin_pc_up /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
  string(REGEX REPLACE "/$" "" tavrin_pc_up ${tavrin_pc_up})
  set(tavrin_pc_prefix "\${pcfiledir}/${tavrin_pc_up}")
endif()
set(tavrin_pc_libs "")
list(REVERSE tavrin_layers)
foreach(layer ${tavrin_layers})
  string(APPEND tavrin_pc_libs " -l${layer}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavrin.pc.in ${tavrin_gen_dir}/tavrin.pc @ONLY)
install(FILES ${tavrin_gen_dir}/tavrin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
