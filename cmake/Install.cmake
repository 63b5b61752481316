# What `cmake --install` puts in place, in the FHS places below the prefix, and the two
# Debian packages CPack makes of it: `morlith` (the spotter) and `vellix` (the web SDR,
# which needs the spotter's engine). The build folder holds the same layout (bin/,
# libexec/morlith/, share/), so an installed program finds its siblings and data as a
# built one does (src/platform/installed.hpp).

# `cmake --install` and `cpack` take what was built; they never start a build themselves.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(helpers_dir ${CMAKE_INSTALL_LIBEXECDIR}/morlith)
set(packaging ${PROJECT_SOURCE_DIR}/packaging)

# Programs and helpers.
# morlith-iq-synth makes the recordings the engine's --iq-file replays (the README's first job).
install(TARGETS morlith tovrek vorq-rx morlith-gui morlith-iq-synth RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT morlith)
install(TARGETS morlith-service morlith-launch RUNTIME DESTINATION ${helpers_dir} COMPONENT morlith)
# morlithw, the engine under the desktop program's name, is the engine itself.
install(CODE "file(CREATE_LINK morlith \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/morlithw\" SYMBOLIC)"
        COMPONENT morlith)
install(TARGETS vellix vellix-broker vellix-settings RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vellix)
# libmorlith-gpu.so is in no package: it needs CUDA's libcufft.so.12, which no Debian 12
# package provides. The engine finds it beside itself in the build folder, or by
# MORLITH_GPU_LIBRARY.

# Data. The world outline is part of morlith-gui itself; no cty.dat is shipped (the
# engine fetches it on first use, and until then reads hamradio-files' copy).
install(FILES ${PROJECT_SOURCE_DIR}/data/radios.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/morlith COMPONENT morlith)
# The listener page; its package.json only tells Node's test runner that the scripts are
# ES modules.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/vellix/www/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vellix/www
        COMPONENT vellix PATTERN package.json EXCLUDE)

# The receivers' device nodes for group plugdev, the desktop entries and their icons.
install(FILES ${packaging}/60-morlith.rules DESTINATION lib/udev/rules.d COMPONENT morlith)
install(FILES ${packaging}/morlith-gui.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT morlith)
install(FILES ${packaging}/morlith.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT morlith)
install(FILES ${packaging}/vellix-settings.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT vellix)
install(FILES ${packaging}/vellix.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT vellix)

# Each package's copyright and changelog, as Debian keeps them.
foreach(package morlith vellix)
  set(VERSION ${PROJECT_VERSION})
  configure_file(${packaging}/${package}/changelog.in ${PROJECT_BINARY_DIR}/packaging/${package}/changelog @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/${package}/changelog.gz
    COMMAND gzip -9nf -k ${PROJECT_BINARY_DIR}/packaging/${package}/changelog
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/${package}/changelog)
  list(APPEND package_docs ${PROJECT_BINARY_DIR}/packaging/${package}/changelog.gz)
  install(FILES ${packaging}/copyright ${PROJECT_BINARY_DIR}/packaging/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
endforeach()
add_custom_target(package-docs ALL DEPENDS ${package_docs})

# Manual pages made from each program's --help and --version.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(man_pages
    "morlith|morlith|the station's receiving engine: one receiver, its decoders and reporters"
    "tovrek|morlith|decode the JS8 frames of one period's recording"
    "vorq-rx|morlith|decode VORQ from 12 kHz audio on standard input"
    "morlith-gui|morlith|the Morlith desktop program"
    "morlith-iq-synth|morlith|write test recordings of radio stations in noise for the engine's --iq-file"
    "vellix|vellix|the Vellix web SDR service and its setup"
    "vellix-broker|vellix|share the station's receivers with the Vellix service"
    "vellix-settings|vellix|the Vellix web SDR's settings window")
  foreach(entry IN LISTS man_pages)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 program)
    list(GET fields 1 component)
    list(GET fields 2 summary)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env DISPLAY= WAYLAND_DISPLAY= ${HELP2MAN} --no-info --no-discard-stderr
              --version-string=${PROJECT_VERSION}
              --name=${summary} --output=${page} $<TARGET_FILE:${program}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${program}
      VERBATIM)
    list(APPEND man_outputs ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endforeach()
  add_custom_target(man-pages ALL DEPENDS ${man_outputs})
  install(CODE "file(CREATE_LINK morlith.1.gz \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/morlithw.1.gz\" SYMBOLIC)"
          COMPONENT morlith)
else()
  message(STATUS "help2man not found: no manual pages (scripts/install-deps.sh build installs it)")
endif()

# The Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morlith)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Morlith authors")
set(CPACK_PACKAGE_CONTACT "The Morlith authors <station@quandrel.net>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.quandrel.net/morlith")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL morlith vellix)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_MORLITH_PACKAGE_NAME morlith)
set(CPACK_DEBIAN_VELLIX_PACKAGE_NAME vellix)
set(CPACK_DEBIAN_MORLITH_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_VELLIX_PACKAGE_SECTION hamradio)
# What the station runs besides the libraries it links: the decoders, the dongles'
# server, curl for the reports, and the libraries loaded at run time.
set(MORLITH_RUN_DEPENDS "wsjtx, rtl-sdr, curl, libusb-1.0-0")
set(VELLIX_RUN_DEPENDS "morlith (= ${PROJECT_VERSION}), libopus0, passwd, systemd")
set(CPACK_DEBIAN_MORLITH_PACKAGE_DEPENDS "${MORLITH_RUN_DEPENDS}")
set(CPACK_DEBIAN_VELLIX_PACKAGE_DEPENDS "${VELLIX_RUN_DEPENDS}")
# hamradio-files' cty.dat is the country file until the engine has downloaded its own.
set(CPACK_DEBIAN_MORLITH_PACKAGE_RECOMMENDS "hamradio-files")
set(CPACK_DEBIAN_VELLIX_PACKAGE_RECOMMENDS "nftables")
# Each package has a postrm, so dpkg keeps it as "config-files" after a remove and a purge
# can still run it (vellix's takes away its data, registry and account).
set(CPACK_DEBIAN_MORLITH_PACKAGE_CONTROL_EXTRA "${packaging}/morlith/postinst;${packaging}/morlith/postrm")
set(CPACK_DEBIAN_VELLIX_PACKAGE_CONTROL_EXTRA
    "${packaging}/vellix/postinst;${packaging}/vellix/prerm;${packaging}/vellix/postrm")
set(CPACK_DEBIAN_MORLITH_DESCRIPTION "amateur-radio receiving station: the Morlith spotter
Morlith listens with software-defined receivers (RTL-SDR dongles, SDRplay
receivers and the RX-888), decodes FT8, FT4, WSPR, JS8, VORQ, CW, RTTY, PSK,
Olivia, SSTV and weather fax, checks the callsigns it reads and reports the
stations it copies to PSK Reporter and WSPRnet. The desktop program plans
which bands each receiver covers and supervises one engine per receiver.")
set(CPACK_DEBIAN_VELLIX_DESCRIPTION "web SDR that shares the Morlith station's receivers
Vellix serves a listener page on the web, admits listeners over WebSocket and
WebRTC, and turns the station's receivers into each listener's audio and
waterfall. After installing, sudo vellix --install sets up its service for the
station owner.")
include(CPack)
cpack_add_component(morlith DISPLAY_NAME "Morlith")
cpack_add_component(vellix DISPLAY_NAME "Vellix" DEPENDS morlith)
