# Hardening: Debian's build flags with every hardening feature on (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all): the stack protector, _FORTIFY_SOURCE, format
# checks, read-only relocations and immediate binding; PIE comes from the compiler and
# CMAKE_POSITION_INDEPENDENT_CODE. Every program gets them, the packaged ones among them:
# the service parses what the internet sends it.
#
# Left to CMake: the optimisation and debug flags (the build type's) and the file path
# mapping (the shared ccache sees one command line for every checkout). A build with a
# sanitizer or for fuzzing keeps its own flags; MORLITH_HARDENING=OFF leaves them out too.
option(MORLITH_HARDENING "Build with Debian's hardening flags (dpkg-buildflags, hardening=+all)" ON)

set(MORLITH_HARDENED OFF)
if(MORLITH_HARDENING AND NOT MORLITH_SANITIZE AND NOT MORLITH_FUZZ
   AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}" MATCHES "-fsanitize")
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    message(WARNING "dpkg-buildflags not found (scripts/install-deps.sh build installs dpkg-dev): "
                    "the programs are built without hardening flags")
  else()
    set(MORLITH_HARDENED ON)
    foreach(kind CPPFLAGS CXXFLAGS CFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
                "DEB_${kind}_MAINT_STRIP=-g -O2" ${DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
      endif()
      separate_arguments(flags UNIX_COMMAND "${flags}")
      set(hardening_${kind} ${flags})
    endforeach()

    foreach(flag IN LISTS hardening_CPPFLAGS)
      # _FORTIFY_SOURCE needs the optimiser: a Debug build would only warn about it.
      if(flag MATCHES "^-D_FORTIFY_SOURCE")
        add_compile_options($<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<NOT:$<CONFIG:Debug>>>:${flag}>)
      else()
        add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:${flag}>)
      endif()
    endforeach()
    foreach(flag IN LISTS hardening_CXXFLAGS)
      add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
    endforeach()
    foreach(flag IN LISTS hardening_CFLAGS)
      add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
    endforeach()
    # -Wl,... as LINKER:..., which every linker driver (nvcc too) is given in its own form.
    foreach(flag IN LISTS hardening_LDFLAGS)
      string(REGEX REPLACE "^-Wl," "LINKER:" flag "${flag}")
      add_link_options(${flag})
    endforeach()
    list(JOIN hardening_CPPFLAGS " " cpp)
    list(JOIN hardening_CXXFLAGS " " cxx)
    list(JOIN hardening_LDFLAGS " " ld)
    message(STATUS "Hardening: ${cpp} ${cxx} ${ld}")
  endif()
endif()
