# kestrimor-box, the build script's box helper, beside the script (out/shell/kestrimor-box).
# Linked statically: it also runs inside the box, where only the image's own libraries are.
# The sanitizer and fuzz builds leave it out (their runtimes do not link statically).
if(KESTRIMOR_SANITIZE OR KESTRIMOR_FUZZ)
  return()
endif()
find_library(KESTRIMOR_SECCOMP_STATIC NAMES libseccomp.a)
if(NOT KESTRIMOR_SECCOMP_STATIC)
  message(FATAL_ERROR "libseccomp.a not found: install libseccomp-dev")
endif()
add_executable(kestrimor-box ${CMAKE_CURRENT_LIST_DIR}/kestrimor-box.c)
set_target_properties(kestrimor-box PROPERTIES C_STANDARD 11 C_EXTENSIONS ON
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/shell)
target_link_options(kestrimor-box PRIVATE -static)
target_link_libraries(kestrimor-box PRIVATE ${KESTRIMOR_SECCOMP_STATIC})
