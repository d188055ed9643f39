# Packaging: `cpack -G DEB` in the build directory makes two Debian packages,
# one per install component:
#   weather        the server (bin/weather) and the command-line client
#                  (bin/tavrin-call), their shared-library dependencies
#                  declared;
#   libtavrin-dev  the engine's headers, static libraries, CMake package and
#                  tavrin.pc, depending on the -dev packages a consumer
#                  compiles and links against.
set(CPACK_PACKAGE_NAME "tavrin")
set(CPACK_PACKAGE_VENDOR "tavrin")
set(CPACK_PACKAGE_CONTACT "weather maintainers <weather@localhost>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_TAVRIN_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/StripDebug.cmake)
set(CPACK_COMPONENTS_ALL "")
if(TAVRIN_BUILD_WEATHER OR TAVRIN_BUILD_CLI)
  list(APPEND CPACK_COMPONENTS_ALL weather)
endif()
if(TAVRIN_INSTALL)
  list(APPEND CPACK_COMPONENTS_ALL dev)
endif()

set(CPACK_DEBIAN_WEATHER_PACKAGE_NAME "weather")
set(CPACK_COMPONENT_WEATHER_DESCRIPTION
    "Weather tools server for AI assistant hosts (JSON-RPC over stdio), and tavrin-call, a command-line client of such servers")
set(CPACK_DEBIAN_WEATHER_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_WEATHER_PACKAGE_SHLIBDEPS ON)
# The HTTPS client checks the service's certificate against the system's CA
# store, which no shared library brings along; libcurl is opened on first
# use rather than linked, so it is named here too.
set(CPACK_DEBIAN_WEATHER_PACKAGE_DEPENDS "ca-certificates, libcurl4 (>= 7.88.1)")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libtavrin-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Tavrin protocol engine for C++20: headers, static libraries, CMake package and pkg-config file")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
# What TavrinConfig.cmake and tavrin.pc find; Debian names each Boost library
# after its version, and a later Boost also does.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libboost-json1.81-dev | libboost-json-dev (>= 1.81), libboost-url1.81-dev | libboost-url-dev (>= 1.81), libfmt-dev, libexpected-dev, libre2-dev, pkg-config")

include(CPack)
