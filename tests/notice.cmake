# The end-of-build notification (window layer, GIO only) against stand-in desktop services on a
# private session bus. Not under ThreadSanitizer: GLib's D-Bus thread gives it false reports
# (see tests/CMakeLists.txt).
if(TARGET kestrimor_notice AND NOT KESTRIMOR_SANITIZE STREQUAL "thread")
  add_executable(build_notice_test ${CMAKE_SOURCE_DIR}/window/tests/build_notice_test.cpp)
  target_link_libraries(build_notice_test PRIVATE kestrimor_notice GTest::gtest_main)
  set_target_properties(build_notice_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME cpp.build_notice_test COMMAND build_notice_test)
  set_tests_properties(cpp.build_notice_test PROPERTIES
    ENVIRONMENT "KESTRIMOR_FIXTURES=${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
endif()
