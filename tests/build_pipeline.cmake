# The runner and history tests install a fake build script and write build.conf beside their
# executable; a folder of their own keeps them apart from every other test binary under ctest -j.
foreach(t runner_test history_test)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${t})
  endif()
endforeach()
