# The build-session and history tests install a fake build script and write build.conf beside
# their executable; a folder of their own keeps them apart from every other test binary under
# ctest -j. A name here that no test carries any more is an error, not a silent no-op.
foreach(t build_session_test history_test)
  if(NOT TARGET ${t})
    message(FATAL_ERROR "tests/build_pipeline.cmake names ${t}, which is no test")
  endif()
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${t})
endforeach()
