# morlith_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One library per folder; every target sees the source tree root as its include root.
function(morlith_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# morlith_program(<target> SOURCES ... [DEPS ...])
function(morlith_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
endfunction()

# morlith_helper(<target>): a program only the station's own programs start; it lands in
# libexec/morlith, in the build folder as when installed (see platform/installed.hpp).
function(morlith_helper target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/libexec/morlith)
endfunction()

# morlith_test_units(<target> ...): a test program's own units are mostly assertions and
# fixtures around the optimised libraries and programs they test. Unoptimised, they compile
# in four fifths of the time -O1 takes (_FORTIFY_SOURCE needs the optimiser, so they go
# without it); and they all read GoogleTest and the standard headers from one header
# precompiled once for the whole tree (tests/CMakeLists.txt).
function(morlith_test_units)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE
      $<$<AND:$<CONFIG:RelWithDebInfo,Release>,$<COMPILE_LANGUAGE:CXX>>:-O0 -U_FORTIFY_SOURCE> -pthread)
    if(TARGET morlith_test_headers AND NOT target STREQUAL morlith_test_headers)
      target_precompile_headers(${target} REUSE_FROM morlith_test_headers)
    endif()
  endforeach()
endfunction()

# morlith_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# A GoogleTest binary whose cases CTest lists one by one. TIMEOUT (300 s unless given) only
# ends a case that hangs: a case of much work gets more, so a busy machine cannot end it.
function(morlith_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    MORLITH_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    MORLITH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  morlith_test_units(${target})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  # A case given more time starts first when ctest has no times of an earlier run (a fresh
  # clone), so that it does not end the suite alone.
  if(ARG_TIMEOUT GREATER 300)
    list(APPEND props COST ${ARG_TIMEOUT})
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# The web SDR's network units instantiate Boost.Beast and Asio with SSL: the largest take
# 1.6 GB to compile. Ninja runs at most one of them for each 3 GB of the machine's memory, so
# a 4 GB machine builds them one at a time beside the lighter units, and a large machine is
# not held back.
cmake_host_system_information(RESULT morlith_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR morlith_network_jobs "${morlith_memory_mib} / 3072")
if(morlith_network_jobs LESS 1)
  set(morlith_network_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS network_units=${morlith_network_jobs})

# morlith_boost_headers(<target> ...): the Boost.Beast, Asio and JSON headers compiled once for
# each target instead of in each of its units (reading them takes seconds a unit); the
# target's units share the network units' job pool.
option(MORLITH_PCH "Precompile the Boost headers of the web SDR's network targets" ON)
function(morlith_boost_headers)
  set_property(TARGET ${ARGN} PROPERTY JOB_POOL_COMPILE network_units)
  if(NOT MORLITH_PCH)
    return()
  endif()
  foreach(target ${ARGN})
    target_precompile_headers(${target} PRIVATE
      <boost/json.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ssl.hpp>
      <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/ssl.hpp> <boost/beast/websocket.hpp>
      <boost/beast/websocket/ssl.hpp>)
  endforeach()
endfunction()
