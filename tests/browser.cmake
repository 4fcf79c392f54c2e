# Browser tier: the built front end in Debian's Chromium with a scripted fake bridge
# (frontend/tests/*.test.mjs, one ctest per file). The page is built into this build folder first,
# so the tests always run against the current sources and never race another build's dist/.
option(KESTRIMOR_BROWSER_TESTS "Run the front-end tests in Chromium" ON)

if(KESTRIMOR_BROWSER_TESTS)
  find_program(KESTRIMOR_NODE node REQUIRED)
  find_program(KESTRIMOR_NPM npm REQUIRED)
  set(KESTRIMOR_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
  set(KESTRIMOR_TEST_DIST ${CMAKE_BINARY_DIR}/frontend-test-dist)

  add_test(NAME browser.bundle
    COMMAND ${CMAKE_COMMAND} -E env KESTRIMOR_DIST_DIR=${KESTRIMOR_TEST_DIST} ${KESTRIMOR_NPM} run --silent build
    WORKING_DIRECTORY ${KESTRIMOR_FRONTEND_DIR})
  set_tests_properties(browser.bundle PROPERTIES FIXTURES_SETUP kestrimor_frontend_dist)

  add_test(NAME browser.typecheck
    COMMAND ${KESTRIMOR_NPM} exec --offline -- tsc --noEmit -p tsconfig.json
    WORKING_DIRECTORY ${KESTRIMOR_FRONTEND_DIR})

  file(GLOB KESTRIMOR_BROWSER_TEST_FILES CONFIGURE_DEPENDS ${KESTRIMOR_FRONTEND_DIR}/tests/*.test.mjs)
  foreach(file ${KESTRIMOR_BROWSER_TEST_FILES})
    get_filename_component(name ${file} NAME_WE)
    add_test(NAME browser.${name}
      COMMAND ${KESTRIMOR_NODE} --test --test-reporter=spec ${file}
      WORKING_DIRECTORY ${KESTRIMOR_FRONTEND_DIR})
    set_tests_properties(browser.${name} PROPERTIES
      FIXTURES_REQUIRED kestrimor_frontend_dist
      ENVIRONMENT "KESTRIMOR_DIST_DIR=${KESTRIMOR_TEST_DIST}"
      TIMEOUT 600)
  endforeach()
endif()
