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
  set(KESTRIMOR_TEST_DEB ${CMAKE_BINARY_DIR}/package/kestrimor_${KESTRIMOR_RELEASE}_amd64.deb)
  set_tests_properties(packaging.deb PROPERTIES
    ENVIRONMENT "KESTRIMOR_RELEASE=${KESTRIMOR_RELEASE};KESTRIMOR_APP_ID=${KESTRIMOR_APP_ID};KESTRIMOR_DEB_OUT=${CMAKE_BINARY_DIR}/package"
    TIMEOUT 2400 RUN_SERIAL TRUE LABELS package FIXTURES_SETUP kestrimor_deb)
  # The installed program, from the package the test above built.
  if(TEST e2e.installed)
    set_property(TEST e2e.installed APPEND PROPERTY ENVIRONMENT
      "KESTRIMOR_DEB=${KESTRIMOR_TEST_DEB};KESTRIMOR_RELEASE=${KESTRIMOR_RELEASE};KESTRIMOR_APP_ID=${KESTRIMOR_APP_ID}")
    set_tests_properties(e2e.installed PROPERTIES FIXTURES_REQUIRED kestrimor_deb TIMEOUT 900)
  endif()
endif()
