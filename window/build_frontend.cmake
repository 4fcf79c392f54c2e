# Builds the front end into DIST and writes the GResource description XML listing it.
# Called by the window library's custom command: cmake -DFRONTEND=.. -DDIST=.. -DXML=.. -DNPM=.. -P
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env KESTRIMOR_DIST_DIR=${DIST} ${NPM} run --silent build
  WORKING_DIRECTORY ${FRONTEND}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "front-end build failed (${rc}); run 'npm ci' in ${FRONTEND}")
endif()
if(NOT EXISTS ${DIST}/index.html)
  # An older build.mjs that always writes frontend/dist.
  file(REMOVE_RECURSE ${DIST})
  file(COPY ${FRONTEND}/dist/ DESTINATION ${DIST})
endif()
if(NOT EXISTS ${DIST}/index.html)
  message(FATAL_ERROR "front-end build produced no index.html")
endif()

file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/kestrimor/frontend\">\n")
foreach(f ${files})
  string(APPEND xml "    <file>${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${XML} "${xml}")
