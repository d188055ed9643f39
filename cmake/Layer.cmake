# tavrin_add_layer(NAME [EXPORT_AS NAME] DEPS... [EXCLUDE FILES...]) builds
# one library from every .cpp in the current folder (tests live under tests/,
# so nothing needs excluding) and links it to DEPS. The layer's public headers
# are under include/, its own root, so that a layer sees only its own headers
# and those of the layers it links to: an include of a higher layer's header
# does not compile. Private headers sit next to the sources.
#
# A layer with EXPORT_AS is part of the installed package: it gets the alias
# Tavrin::<EXPORT_AS>, which is also its name in TavrinTargets.cmake, and its
# headers are installed with it (see cmake/Package.cmake). When this project
# is some other project's subdirectory its headers are system headers to
# that project, as they are when installed.
function(tavrin_add_layer name)
  cmake_parse_arguments(L "" "EXPORT_AS" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${L_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/include/*.h)
  add_library(${name} STATIC ${srcs})
  target_sources(${name} PUBLIC
    FILE_SET HEADERS BASE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/include FILES ${headers})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  target_compile_features(${name} PUBLIC cxx_std_20)
  tavrin_warnings(${name})
  if(L_EXPORT_AS)
    add_library(Tavrin::${L_EXPORT_AS} ALIAS ${name})
    set_target_properties(${name} PROPERTIES EXPORT_NAME ${L_EXPORT_AS})
    if(NOT PROJECT_IS_TOP_LEVEL)
      set_target_properties(${name} PROPERTIES SYSTEM ON)
    endif()
    set_property(GLOBAL APPEND PROPERTY TAVRIN_PACKAGE_LAYERS ${name})
  endif()
endfunction()

# tavrin_add_test(NAME DEPS... [LABELS...]) builds one test binary from every
# .cpp in the current folder. Each label also names a target, <label>_tests,
# that builds every test binary with that label (and nothing else).
function(tavrin_add_test name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    WEATHER_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata"
    WEATHER_BINARY_DIR="${PROJECT_BINARY_DIR}")
  tavrin_warnings(${name})
  foreach(label ${T_LABELS})
    if(NOT TARGET ${label}_tests)
      add_custom_target(${label}_tests)
    endif()
    add_dependencies(${label}_tests ${name})
  endforeach()
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
