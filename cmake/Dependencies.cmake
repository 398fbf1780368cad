# Debian packages only (scripts/setup installs them); nothing is fetched.
find_package(PkgConfig REQUIRED)
find_package(pugixml REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

# Tests and benchmarks need GoogleTest (with GoogleMock) and Google Benchmark.
# RELVO_TESTS=ON requires them (scripts/test), OFF leaves the tests out, and
# AUTO, the default, builds them when both are installed: the library and the
# programs, the demo among them, need neither.
set(RELVO_TESTS AUTO CACHE STRING "Build the tests and benchmarks: ON, OFF or AUTO")
set_property(CACHE RELVO_TESTS PROPERTY STRINGS ON OFF AUTO)
set(RELVO_BUILD_TESTS OFF)
if(RELVO_TESTS STREQUAL "ON")
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  set(RELVO_BUILD_TESTS ON)
elseif(RELVO_TESTS STREQUAL "AUTO")
  find_package(GTest QUIET)
  find_package(benchmark QUIET)
  if(GTest_FOUND AND benchmark_FOUND)
    set(RELVO_BUILD_TESTS ON)
  else()
    message(STATUS "GoogleTest or Google Benchmark not found: tests and benchmarks are not built "
                   "(scripts/setup test installs them)")
  endif()
elseif(NOT RELVO_TESTS STREQUAL "OFF")
  message(FATAL_ERROR "RELVO_TESTS is ON, OFF or AUTO, not '${RELVO_TESTS}'")
endif()

pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
add_library(relvo::microhttpd INTERFACE IMPORTED)
target_link_libraries(relvo::microhttpd INTERFACE PkgConfig::MHD)

# xmlrpc-c ships neither a pkg-config file nor a CMake package. Only its client
# is used (by the demo programs); the server has its own codec.
function(relvo_xmlrpc_target target)
  execute_process(COMMAND xmlrpc-c-config c++2 ${ARGN} --libs
    OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "xmlrpc-c-config failed; run scripts/setup")
  endif()
  separate_arguments(libs UNIX_COMMAND "${libs}")
  add_library(${target} INTERFACE IMPORTED)
  target_link_libraries(${target} INTERFACE ${libs})
endfunction()
relvo_xmlrpc_target(relvo::xmlrpc_client client)

find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
add_library(relvo::cli11 INTERFACE IMPORTED)
target_include_directories(relvo::cli11 INTERFACE ${CLI11_INCLUDE_DIR})

find_path(MUSTACHE_INCLUDE_DIR kainjow/mustache.hpp REQUIRED)
add_library(relvo::mustache INTERFACE IMPORTED)
target_include_directories(relvo::mustache INTERFACE ${MUSTACHE_INCLUDE_DIR})
