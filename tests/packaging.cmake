# Desktop integration and the Debian package: the desktop entry and the AppStream data pass
# their validators; the package builds, lintian finds no error, and it unpacks to the layout
# the program expects.
if(TARGET kestrimor)
  add_test(NAME packaging.desktop_entry
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/validate.sh desktop
            ${CMAKE_SOURCE_DIR}/packaging/${KESTRIMOR_APP_ID}.desktop)
  add_test(NAME packaging.metainfo
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/validate.sh metainfo
            ${CMAKE_BINARY_DIR}/packaging/${KESTRIMOR_APP_ID}.metainfo.xml)
  add_test(NAME packaging.deb COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/deb_test.sh)
  # The package has a CMake build of its own (kept in out-pkg/, so later runs are quick).
  set_tests_properties(packaging.deb PROPERTIES
    ENVIRONMENT "KESTRIMOR_RELEASE=${KESTRIMOR_RELEASE};KESTRIMOR_APP_ID=${KESTRIMOR_APP_ID}"
    TIMEOUT 2400 RUN_SERIAL TRUE LABELS package)
endif()
