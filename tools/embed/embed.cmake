# quorvin_embed_assets(<target> SOURCE_DIR <dir> SCRIPT <name> ICON <png> FILES <names...>)
#
# Adds to <target> a generated source that holds the files of SOURCE_DIR, each compressed with
# Brotli or as it is (the tool decides), the hash source of SCRIPT for the content security
# policy, and ICON (512 x 512) as raw RGBA at each size a window shows. The source is made again
# whenever one of the files, the icon or the tool changes.
function(quorvin_embed_assets target)
  cmake_parse_arguments(E "" "SOURCE_DIR;SCRIPT;ICON" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  set(inputs "")
  set(blobs "")
  # The window's icons, smallest first: the sizes desktops show, each within what one X11 request
  # carries (GTK drops every icon from the first one that does not fit).
  set(icon_sizes 48 64 128 256)
  set(icon_options "")
  foreach(size ${icon_sizes})
    list(APPEND blobs "${out}/icon-${size}.rgba")
    list(APPEND icon_options --icon-size ${size})
  endforeach()
  foreach(name ${E_FILES})
    list(APPEND inputs "${E_SOURCE_DIR}/${name}")
    list(APPEND blobs "${out}/${name}.stored")
  endforeach()
  add_custom_command(
    OUTPUT "${out}/embedded_assets.cpp" ${blobs}
    COMMAND quorvin_embed --output "${out}" --source-dir "${E_SOURCE_DIR}" --script "${E_SCRIPT}"
            --icon "${E_ICON}" ${icon_options} ${E_FILES}
    DEPENDS quorvin_embed ${inputs} "${E_ICON}"
    COMMENT "Embedding the startup files and the application icon"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}/embedded_assets.cpp")
  # The assembler pulls the blobs in; tell the build so that it recompiles when they change.
  set_source_files_properties("${out}/embedded_assets.cpp" PROPERTIES
                              GENERATED TRUE OBJECT_DEPENDS "${blobs}")
endfunction()
