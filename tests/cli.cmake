# The program's subcommands without a window (build, history), driven through pipes and a
# pseudo-terminal by a Python script with the fake sudo and the fixture build scripts.
if(TARGET kestrimor)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(suite ThroughPipes ThroughATerminal History)
    add_test(NAME cli.${suite} COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cli/commands_test.py ${suite})
    set_tests_properties(cli.${suite} PROPERTIES
      ENVIRONMENT "KESTRIMOR_BUILD_DIR=${CMAKE_BINARY_DIR};KESTRIMOR_FIXTURES=${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
      TIMEOUT 300)
  endforeach()
endif()
