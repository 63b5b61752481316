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

# morlith_boost_headers(<target> ...): the Boost.Beast, Asio and JSON headers compiled once for
# each target instead of in each of its units (reading them takes seconds a unit).
option(MORLITH_PCH "Precompile the Boost headers of the web SDR's network targets" ON)
function(morlith_boost_headers)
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
