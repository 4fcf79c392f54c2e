# Installing Kestrimor as a desktop application: `cmake --install` lays out
#   <prefix>/lib/kestrimor/kestrimor        the program, with shell/main.sh and docs/EULA beside it
#   <prefix>/bin/kestrimor                  a relative symlink to it
#   <prefix>/share/applications, icons/hicolor, metainfo   the desktop entry, icon and AppStream data
# The program finds its folder through its real path, so the symlink keeps that layout intact.

option(KESTRIMOR_INSTALLED_LAYOUT
  "Build for a system install: per-user files go to the user's configuration folder, never beside the program" OFF)
if(KESTRIMOR_INSTALLED_LAYOUT AND TARGET kestrimor_core)
  # PUBLIC so that every target built on the core, the executable included, sees one layout.
  target_compile_definitions(kestrimor_core PUBLIC KESTRIMOR_INSTALLED_LAYOUT=1)
endif()

include(GNUInstallDirs)
set(KESTRIMOR_PROGRAM_DIR lib/kestrimor)

# The version text carries the release number and date: kestrimor_V<release>_<YYYY-MM-DD>.
if(KESTRIMOR_VERSION MATCHES "V([0-9]+(\\.[0-9]+)*)_([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
  set(KESTRIMOR_RELEASE ${CMAKE_MATCH_1})
  set(KESTRIMOR_RELEASE_DATE ${CMAKE_MATCH_3})
else()
  message(FATAL_ERROR "KESTRIMOR_VERSION '${KESTRIMOR_VERSION}' is not of the form <name>_V<release>_<YYYY-MM-DD>")
endif()

set(PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PACKAGING_DIR}/${KESTRIMOR_APP_ID}.metainfo.xml.in
  ${PACKAGING_OUT}/${KESTRIMOR_APP_ID}.metainfo.xml @ONLY)
# Read by scripts/package to check the Debian changelog against the build's version.
file(WRITE ${PACKAGING_OUT}/release "${KESTRIMOR_RELEASE}\n")

if(NOT TARGET kestrimor)
  return()
endif()

# ---- the program and the files it expects beside itself ----
install(TARGETS kestrimor RUNTIME DESTINATION ${KESTRIMOR_PROGRAM_DIR})
# The build script's tree: main.sh is run, its parts are only read (sourced, or run by the
# image's own shell), so they keep mode 0644.
file(GLOB_RECURSE KESTRIMOR_SHELL_FILES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/shell ${CMAKE_SOURCE_DIR}/shell/*)
foreach(f ${KESTRIMOR_SHELL_FILES})
  get_filename_component(d ${f} DIRECTORY)
  if(f STREQUAL "main.sh")
    install(PROGRAMS ${CMAKE_BINARY_DIR}/shell/${f} DESTINATION ${KESTRIMOR_PROGRAM_DIR}/shell)
  else()
    install(FILES ${CMAKE_BINARY_DIR}/shell/${f} DESTINATION ${KESTRIMOR_PROGRAM_DIR}/shell/${d})
  endif()
endforeach()
install(TARGETS kestrimor-box RUNTIME DESTINATION ${KESTRIMOR_PROGRAM_DIR}/shell)
install(FILES ${CMAKE_SOURCE_DIR}/docs/EULA DESTINATION ${KESTRIMOR_PROGRAM_DIR}/docs)

# A relative link, so the tree works wherever DESTDIR or the prefix puts it.
if(IS_ABSOLUTE ${CMAKE_INSTALL_BINDIR})
  set(bin_dir ${CMAKE_INSTALL_BINDIR})
else()
  set(bin_dir ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
endif()
file(RELATIVE_PATH link_target ${bin_dir} ${CMAKE_INSTALL_PREFIX}/${KESTRIMOR_PROGRAM_DIR}/kestrimor)
file(MAKE_DIRECTORY ${PACKAGING_OUT}/bin)
file(CREATE_LINK ${link_target} ${PACKAGING_OUT}/bin/kestrimor SYMBOLIC)
install(FILES ${PACKAGING_OUT}/bin/kestrimor DESTINATION ${CMAKE_INSTALL_BINDIR})

# ---- desktop integration ----
install(FILES ${PACKAGING_DIR}/${KESTRIMOR_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PACKAGING_OUT}/${KESTRIMOR_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

install(FILES ${KESTRIMOR_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# Rendered where the window embeds them (packaging/icons.cmake).
foreach(size ${KESTRIMOR_ICON_SIZES})
  install(FILES ${KESTRIMOR_ICON_DIR}/${size}x${size}/apps/${KESTRIMOR_APP_ID}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
