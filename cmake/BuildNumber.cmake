# The build number, the last of the station's three version numbers: the count of commits
# in the source's history, so that a release built from a later commit has a higher version
# (dpkg upgrades to it, and --version tells the two apart). -DMORLITH_BUILD_NUMBER=N sets it
# for a source tree without its history. A new commit configures the build again, so the
# number follows it.
#
# As a script, `cmake -DSOURCE_DIR=DIR -P cmake/BuildNumber.cmake` prints DIR's number.

function(morlith_build_number source out)
  find_program(MORLITH_GIT git)
  set(count "")
  if(MORLITH_GIT)
    execute_process(COMMAND ${MORLITH_GIT} -C ${source} rev-list --count HEAD
                    OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(failed)
      set(count "")
    endif()
  endif()
  if(NOT count MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${source} has no git history to count its commits: set -DMORLITH_BUILD_NUMBER=N")
  endif()
  execute_process(COMMAND ${MORLITH_GIT} -C ${source} rev-parse --is-shallow-repository
                  OUTPUT_VARIABLE shallow OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(shallow STREQUAL "true")
    # Still the same number for the same clone, but below a whole clone's: a release is
    # built from the whole history.
    message(WARNING "${source} is a shallow clone: its build number counts only the commits it has. Fetch its "
                    "whole history (git fetch --unshallow) or set -DMORLITH_BUILD_NUMBER=N for a release")
  endif()
  # The history's record of HEAD changes with every commit and checkout.
  execute_process(COMMAND ${MORLITH_GIT} -C ${source} rev-parse --path-format=absolute --git-path logs/HEAD
                  OUTPUT_VARIABLE head_log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(head_log AND EXISTS "${head_log}" AND NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${head_log}")
  endif()
  set(${out} ${count} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  morlith_build_number(${SOURCE_DIR} number)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${number})
elseif(NOT DEFINED MORLITH_BUILD_NUMBER)
  morlith_build_number(${CMAKE_CURRENT_SOURCE_DIR} MORLITH_BUILD_NUMBER)
elseif(NOT MORLITH_BUILD_NUMBER MATCHES "^[0-9]+$")
  message(FATAL_ERROR "MORLITH_BUILD_NUMBER must be a whole number, not \"${MORLITH_BUILD_NUMBER}\"")
endif()
