# Installs the build, stripped, into a fresh temporary prefix and checks what a desktop needs
# from it: the product executable alone and without debug information, a desktop entry that
# passes desktop-file-validate and registers the return links' scheme, the icons in the
# hicolor theme, and metainfo that appstreamcli accepts together with the entry.
# Arguments: BINARY_DIR, SOURCE_DIR, PREFIX, IDENTIFIER, VERSION.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${PREFIX}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${status}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BINARY_DIR}" --prefix "${PREFIX}" --strip)

file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected bin/tervo-dictation share/applications/${IDENTIFIER}.desktop)
foreach(size IN ITEMS 16x16 24x24 32x32 48x48 64x64 128x128 256x256 512x512)
  list(APPEND expected share/icons/hicolor/${size}/apps/${IDENTIFIER}.png)
endforeach()
list(APPEND expected share/icons/hicolor/scalable/apps/${IDENTIFIER}.svg share/metainfo/${IDENTIFIER}.metainfo.xml)
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files:\n  ${installed}\nexpected:\n  ${expected}")
endif()

# Stripped: no debug information left in the program.
run(readelf --section-headers "${PREFIX}/bin/tervo-dictation")
if(run_output MATCHES "\\.debug_")
  message(FATAL_ERROR "the installed program still carries debug information")
endif()

# The product itself, runnable from its new place (the version needs no display).
run("${PREFIX}/bin/tervo-dictation" --version)
if(NOT run_output STREQUAL "Tervo Dictation ${VERSION}\n")
  message(FATAL_ERROR "tervo-dictation --version printed: ${run_output}")
endif()

foreach(pair IN ITEMS "16x16.png|16x16" "24x24.png|24x24" "32x32.png|32x32" "48x48.png|48x48" "64x64.png|64x64"
                      "128x128.png|128x128" "128x128@2x.png|256x256" "512x512.png|512x512")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 size)
  run(${CMAKE_COMMAND} -E compare_files "${SOURCE_DIR}/icons/${source}"
      "${PREFIX}/share/icons/hicolor/${size}/apps/${IDENTIFIER}.png")
  # Each file is drawn at its size.
  run(identify -format "%wx%h" "${PREFIX}/share/icons/hicolor/${size}/apps/${IDENTIFIER}.png")
  if(NOT run_output STREQUAL size)
    message(FATAL_ERROR "the ${size} icon is ${run_output}")
  endif()
endforeach()
run(${CMAKE_COMMAND} -E compare_files "${SOURCE_DIR}/icons/source/app-icon.svg"
    "${PREFIX}/share/icons/hicolor/scalable/apps/${IDENTIFIER}.svg")

set(entry "${PREFIX}/share/applications/${IDENTIFIER}.desktop")
run(desktop-file-validate "${entry}")
if(NOT run_output STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate complained:\n${run_output}")
endif()
file(STRINGS "${entry}" lines)
foreach(line IN ITEMS "Exec=tervo-dictation %u" "MimeType=x-scheme-handler/tervo-dictation;" "Icon=${IDENTIFIER}")
  if(NOT line IN_LIST lines)
    message(FATAL_ERROR "${entry} lacks the line \"${line}\"")
  endif()
endforeach()

# What the desktop makes of the entry: the scheme's links go to this application.
run(update-desktop-database "${PREFIX}/share/applications")
file(STRINGS "${PREFIX}/share/applications/mimeinfo.cache" cache)
if(NOT "x-scheme-handler/tervo-dictation=${IDENTIFIER}.desktop;" IN_LIST cache)
  message(FATAL_ERROR "mimeinfo.cache does not hand the scheme to the entry:\n${cache}")
endif()

# The metainfo alone, then with the tree it describes (the desktop entry it launches).
run(appstreamcli validate --no-net "${PREFIX}/share/metainfo/${IDENTIFIER}.metainfo.xml")
run(appstreamcli validate-tree --no-net "${PREFIX}")

file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "install: ${expected}")
