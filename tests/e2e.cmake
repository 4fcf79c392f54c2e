# The window layer's tests: its display-free parts as a GoogleTest suite (also in the
# sanitizer builds), and the end-to-end tier (the real program under Xvfb, driven by
# WebKitWebDriver through node's test runner, one ctest per tests/e2e/*.test.mjs).
include(${CMAKE_SOURCE_DIR}/window/bridge.cmake)
add_executable(window_bridge_test ${CMAKE_SOURCE_DIR}/window/tests/bridge_test.cpp)
set_target_properties(window_bridge_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(window_bridge_test PRIVATE kestrimor_bridge GTest::gtest_main)
add_test(NAME cpp.window_bridge COMMAND window_bridge_test)

if(TARGET kestrimor_window)
  add_executable(kestrimor-test ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_app.cpp)
  set_target_properties(kestrimor-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(kestrimor-test PRIVATE kestrimor_window kestrimor_core)

  find_program(NODE_EXECUTABLE node REQUIRED)
  file(GLOB E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/*.test.mjs)
  foreach(f ${E2E_TESTS})
    get_filename_component(name ${f} NAME)
    string(REGEX REPLACE "\\.test\\.mjs$" "" name ${name})
    add_test(NAME e2e.${name} COMMAND ${NODE_EXECUTABLE} --test ${f}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    # Each file has its own Xvfb and driver, but WebKit is heavy on two cores.
    set_tests_properties(e2e.${name} PROPERTIES
      ENVIRONMENT "KESTRIMOR_BUILD_DIR=${CMAKE_BINARY_DIR};KESTRIMOR_FIXTURES=${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
      TIMEOUT 300 RESOURCE_LOCK kestrimor_e2e LABELS e2e)
  endforeach()
  # The real build of the test ISO as root, and the test images made first when not cached.
  if(TEST e2e.whole_road)
    set_tests_properties(e2e.whole_road PROPERTIES TIMEOUT 2700 RUN_SERIAL TRUE)
  endif()
endif()
