# The application icon in the hicolor layout under out/packaging/icons/: the SVG drawn for the
# program (scalable/apps/) and PNGs rendered from it (<size>x<size>/apps/). The window embeds
# them as a GResource so that a build tree shows its icon too; the install rules put the same
# files into the system's hicolor theme.
set(KESTRIMOR_ICON_SVG ${CMAKE_SOURCE_DIR}/packaging/icons/${KESTRIMOR_APP_ID}.svg)
set(KESTRIMOR_ICON_DIR ${CMAKE_BINARY_DIR}/packaging/icons)
set(KESTRIMOR_ICON_SIZES 48 128 256)
# Where the embedded copy lies; the window adds it to the icon theme's search path.
set(KESTRIMOR_ICON_RESOURCE_PATH /kestrimor/icons)

# Renders the PNGs and compiles the GResource of the icons into a C source (its path in
# `out_var`) with kestrimor_icons_register_resource() to register it. Called by the target's
# own folder, so that the build knows how to make the files it uses.
function(kestrimor_add_icon_resource out_var)
  find_program(RSVG_CONVERT rsvg-convert REQUIRED)
  find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
  set(files scalable/apps/${KESTRIMOR_APP_ID}.svg)
  set(outputs ${KESTRIMOR_ICON_DIR}/scalable/apps/${KESTRIMOR_APP_ID}.svg)
  add_custom_command(OUTPUT ${KESTRIMOR_ICON_DIR}/scalable/apps/${KESTRIMOR_APP_ID}.svg
    COMMAND ${CMAKE_COMMAND} -E copy ${KESTRIMOR_ICON_SVG} ${KESTRIMOR_ICON_DIR}/scalable/apps/${KESTRIMOR_APP_ID}.svg
    DEPENDS ${KESTRIMOR_ICON_SVG}
    VERBATIM)
  foreach(size ${KESTRIMOR_ICON_SIZES})
    set(file ${size}x${size}/apps/${KESTRIMOR_APP_ID}.png)
    add_custom_command(OUTPUT ${KESTRIMOR_ICON_DIR}/${file}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRIMOR_ICON_DIR}/${size}x${size}/apps
      COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${KESTRIMOR_ICON_DIR}/${file}
              ${KESTRIMOR_ICON_SVG}
      DEPENDS ${KESTRIMOR_ICON_SVG}
      COMMENT "Rendering the ${size} px application icon"
      VERBATIM)
    list(APPEND files ${file})
    list(APPEND outputs ${KESTRIMOR_ICON_DIR}/${file})
  endforeach()

  set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
  string(APPEND xml "  <gresource prefix=\"${KESTRIMOR_ICON_RESOURCE_PATH}\">\n")
  foreach(f ${files})
    string(APPEND xml "    <file>${f}</file>\n")
  endforeach()
  # Found even without a hicolor theme's index on the system: the fallback at the path's top.
  string(APPEND xml "    <file alias=\"${KESTRIMOR_APP_ID}.png\">256x256/apps/${KESTRIMOR_APP_ID}.png</file>\n")
  string(APPEND xml "  </gresource>\n</gresources>\n")
  set(xml_file ${CMAKE_CURRENT_BINARY_DIR}/icons.gresource.xml)
  file(CONFIGURE OUTPUT ${xml_file} CONTENT "${xml}")

  set(c_file ${CMAKE_CURRENT_BINARY_DIR}/icons_resource.c)
  add_custom_command(OUTPUT ${c_file}
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${KESTRIMOR_ICON_DIR} --target=${c_file} --generate-source
            --manual-register --c-name kestrimor_icons ${xml_file}
    DEPENDS ${outputs} ${xml_file}
    COMMENT "Embedding the application icon"
    VERBATIM)
  set_source_files_properties(${c_file} PROPERTIES COMPILE_OPTIONS "-w")
  set(${out_var} ${c_file} PARENT_SCOPE)
endfunction()
