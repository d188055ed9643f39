# tavrin_add_layer(NAME DEPS...) builds one library from every .cpp in the
# current folder (tests live under tests/, so nothing needs excluding) and
# links it to DEPS. The layer's public headers are under include/, its own
# root, so that a layer sees only its own headers and those of the layers it
# links to: an include of a higher layer's header does not compile. Private
# headers sit next to the sources.
function(tavrin_add_layer name)
  cmake_parse_arguments(L "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${L_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  target_compile_features(${name} PUBLIC cxx_std_20)
  tavrin_warnings(${name})
endfunction()

# tavrin_add_test(NAME DEPS...) builds one test binary from every .cpp in the
# current folder.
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
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
