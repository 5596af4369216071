# The layering of src/, checked on the includes. Two rules:
#  - only src/shell/gtk and src/platform/linux include a GTK, GLib, WebKit, X11, SDL or libsecret
#    header;
#  - a unit includes only from itself and from the units below it that the table names. The
#    table is the same as the libraries' links in src/**/CMakeLists.txt (one library per unit),
#    so the build and this check refuse the same things; a new folder needs a row here.
# Usage: cmake -DSOURCE_DIR=<src> -P layering_check.cmake
cmake_minimum_required(VERSION 3.25)

# Files that belong to another unit than their folder's: the readers of outside input
# (library tervo_parsers) and the headers they share, and the program's table of commands,
# which sits above the modules whose bodies it names. First match wins; otherwise a file's unit
# is its folder (its first two for shell/gtk and platform/linux).
set(file_units
  "parsers:config/semantic_version."
  "parsers:shortcut/shortcut."
  "parsers:settings/settings."
  "parsers:account/answers."
  "parsers:account/return_link."
  "parsers:account/pending_sign_in.h"
  "parsers:account/http_client.h"
  "parsers:live/display."
  "parsers:live/service_message."
  "parsers:update/manifest."
  "parsers:update/minisign."
  "parsers:update/updater.h"
  "command_table:commands/table."
  "main:main.cpp")

# What each unit may include besides itself, from the bottom up.
set(core base parsers config shell platform app)
set(may_base "")
set(may_parsers base)
set(may_config base parsers)
set(may_shell parsers)
set(may_platform "")
set(may_app base parsers config shell platform)
set(may_commands ${core})
set(may_resample base)
set(may_sound ${core})
set(may_live ${core})
set(may_settings ${core} commands)
set(may_delivery ${core} commands)
set(may_account ${core} commands)
set(may_update ${core} commands account)
set(may_shortcut ${core} commands settings)
set(may_widget ${core} commands)
set(may_setup ${core} commands account delivery settings)
set(may_capture ${core} commands account delivery live resample settings shortcut sound)
set(may_command_table ${core} commands account capture delivery settings setup shortcut widget)
set(may_startup ${core} commands command_table account capture delivery live resample settings
                setup shortcut sound update widget)
set(may_shell/gtk base parsers config shell platform)
set(may_platform/linux base parsers config shell platform)
set(may_main ${core} commands command_table startup update shell/gtk platform/linux)
set(units base parsers config shell platform app commands resample sound live settings delivery
          account update shortcut widget setup capture command_table startup shell/gtk
          platform/linux main)

set(toolkit "^[ \t]*#[ \t]*include[ \t]*[<\"](gtk/|gdk/|glib|gio/|glib-object|webkit|jsc/|X11/|SDL|libsecret/|libayatana|xdo)")
set(ours "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/([^\"]+)\"")

# The unit of a path below src/.
function(unit_of path out)
  foreach(rule IN LISTS file_units)
    string(REPLACE ":" ";" rule "${rule}")
    list(GET rule 0 unit)
    list(GET rule 1 prefix)
    string(FIND "${path}" "${prefix}" at)
    if(at EQUAL 0)
      set(${out} ${unit} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  if(path MATCHES "^(shell/gtk|platform/linux)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(violations "")
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
foreach(path IN LISTS files)
  unit_of("${path}" unit)
  if(NOT unit IN_LIST units)
    string(APPEND violations "  ${path}: in no unit of the layering (add its folder to tests/layering_check.cmake)\n")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${path}" lines REGEX "#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "${toolkit}" AND NOT unit MATCHES "^(shell/gtk|platform/linux)$")
      string(APPEND violations "  ${path}: ${line} (a toolkit or platform header)\n")
    elseif(line MATCHES "${ours}")
      # CMAKE_MATCH_1 is set only once the MATCHES above has run, so the folder is checked
      # here: a quoted include of an outside library ("fmt/format.h") is not one of ours.
      if(IS_DIRECTORY "${SOURCE_DIR}/${CMAKE_MATCH_1}")
        unit_of("${CMAKE_MATCH_1}/${CMAKE_MATCH_2}" included)
        if(NOT included STREQUAL unit AND NOT included IN_LIST may_${unit})
          string(APPEND violations "  ${path}: ${line} (${unit} may not use ${included})\n")
        endif()
      endif()
    endif()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR "the layering is broken:\n${violations}")
endif()
message(STATUS "layering: every include goes downwards, and only the adapters see toolkits")
