# Build-script tests: the build.conf reader and shellcheck (no root needed), and real image
# builds (need root and loop devices; they report "skipped" with the reason otherwise).
add_test(NAME image.conf_reader COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/image/conf-reader-test.sh)
add_test(NAME image.builds COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/image/run-tests.sh)
set_tests_properties(image.builds PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 2700 RUN_SERIAL TRUE)
add_test(NAME image.hostile COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/image/hostile-test.sh)
set_tests_properties(image.hostile PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 3600 RUN_SERIAL TRUE)
add_test(NAME image.layouts COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/image/layouts-test.sh)
set_tests_properties(image.layouts PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800 RUN_SERIAL TRUE)
# The image tests run the installed copy of the script, stamped with this version.
set_tests_properties(image.builds image.hostile image.layouts PROPERTIES
  ENVIRONMENT "KESTRIMOR_SHELL_DIR=${CMAKE_BINARY_DIR}/shell;KESTRIMOR_VERSION=${KESTRIMOR_VERSION}")
# Disk images as vendors ship them (partitioning, file systems, names), and the refusals.
add_test(NAME image.disks COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/image/disks-test.sh)
set_tests_properties(image.disks PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800 RUN_SERIAL TRUE
  ENVIRONMENT "KESTRIMOR_SHELL_DIR=${CMAKE_BINARY_DIR}/shell;KESTRIMOR_VERSION=${KESTRIMOR_VERSION}")
# Customised live ISOs boot in qemu (TCG where there is no KVM) to the extension script's
# marker on the serial console: Debian live (live-boot) and Fedora's layout (dracut); the first
# run builds their live ISOs from Debian's packages (about ten minutes each on a busy machine).
add_test(NAME image.boot COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/image/boot-test.sh)
set_tests_properties(image.boot PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 3600 RUN_SERIAL TRUE
  ENVIRONMENT "KESTRIMOR_SHELL_DIR=${CMAKE_BINARY_DIR}/shell;KESTRIMOR_VERSION=${KESTRIMOR_VERSION}")
