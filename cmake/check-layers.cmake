# Fails when a file of src/, tests included, includes a folder of src/ that
# it may not use, itself or through a header of tests/support/. Layers point
# down only:
#   driver -> patch, product -> dialogue, archive, hive, log, layout, transaction -> platform
# removal (the planner of kelvane-query and the removal tool) stands beside
# patch and product and uses only hive, archive, layout and platform.
# The tools wing: a program's folder under tools/ may use tools/common and
# src/, never another program's folder; tools/common may use src/ only; and
# nothing in src/ uses tools/ (but kelvane's entry, src/main.cc, its version).
# Run as: cmake -DROOT=<source dir> -P check-layers.cmake
cmake_minimum_required(VERSION 3.20)

set(allowed_platform "")
set(allowed_hive     platform)
set(allowed_archive  platform)
set(allowed_dialogue platform)
set(allowed_log      platform)
set(allowed_layout   "")
set(allowed_transaction platform)
set(allowed_patch    hive archive dialogue log layout platform)
set(allowed_product  hive dialogue log layout platform)
set(allowed_removal  hive archive layout platform)
set(allowed_driver   patch product hive archive dialogue log layout platform)
set(layers platform hive archive dialogue log layout transaction patch product removal driver)

# The layers that a header of tests/support/ includes, with those of the
# support headers it includes in turn.
function(support_layers header out)
  set(reached "")
  if(EXISTS ${ROOT}/tests/${header})
    file(STRINGS ${ROOT}/tests/${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
      string(REGEX MATCH "^[^/]+" target "${included}")
      if(target STREQUAL "support")
        support_layers(${included} more)
        list(APPEND reached ${more})
      else()
        list(APPEND reached ${target})
      endif()
    endforeach()
  endif()
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${ROOT}/src ${ROOT}/src/*.h ${ROOT}/src/*.cc)
set(faults "")
foreach(source ${sources})
  string(REGEX MATCH "^[^/]+" layer "${source}")
  if(NOT layer IN_LIST layers)
    continue()  # src/main.cc stands above every layer
  endif()
  file(STRINGS ${ROOT}/src/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
    string(REGEX MATCH "^[^/]+" targets "${included}")
    set(through "")
    if(targets STREQUAL "support")
      support_layers(${included} targets)
      set(through " through ${included}")
    endif()
    foreach(target ${targets})
      if(NOT target IN_LIST layers OR target STREQUAL layer OR target IN_LIST allowed_${layer})
        continue()
      endif()
      list(APPEND faults "src/${source} includes ${target}/${through} (${layer} may use: ${allowed_${layer}})")
    endforeach()
  endforeach()
endforeach()

# Where an include of a folder's file leads: "src", "tools/NAME", or "" for
# anything else. src/ comes first, as on the compiler's include path, so that
# tools/archive's own names do not hide src/archive.
file(GLOB tool_entries RELATIVE ${ROOT}/tools ${ROOT}/tools/*)
set(tool_folders "")
foreach(entry ${tool_entries})
  if(IS_DIRECTORY ${ROOT}/tools/${entry})
    list(APPEND tool_folders ${entry})
  endif()
endforeach()
function(include_place included out)
  string(REGEX MATCH "^[^/]+" first "${included}")
  if(EXISTS ${ROOT}/src/${included})
    set(${out} src PARENT_SCOPE)
  elseif(first IN_LIST tool_folders)
    # common/version.h is made from tools/common/version.h.in in the build tree.
    set(${out} tools/${first} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

foreach(source ${sources})
  file(STRINGS ${ROOT}/src/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
    include_place(${included} place)
    # src/main.cc, kelvane's entry, is a program as those of tools/ are: it
    # takes the project's version from tools/common.
    if(source STREQUAL "main.cc" AND place STREQUAL "tools/common")
      continue()
    endif()
    if(place MATCHES "^tools/")
      list(APPEND faults "src/${source} includes ${included} of ${place}/ (src/ never uses tools/)")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE tool_sources RELATIVE ${ROOT}/tools ${ROOT}/tools/*.h ${ROOT}/tools/*.cc)
foreach(source ${tool_sources})
  string(REGEX MATCH "^[^/]+" folder "${source}")
  get_filename_component(here ${ROOT}/tools/${source} DIRECTORY)
  file(STRINGS ${ROOT}/tools/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
    if(EXISTS ${here}/${included})
      continue()  # beside the file, in its own folder
    endif()
    include_place(${included} place)
    if(NOT place MATCHES "^tools/" OR place STREQUAL "tools/${folder}")
      continue()
    endif()
    if(folder STREQUAL "common")
      list(APPEND faults "tools/${source} includes ${included} of ${place}/ (tools/common may use src/ only)")
    elseif(NOT place STREQUAL "tools/common")
      list(APPEND faults
           "tools/${source} includes ${included} of ${place}/ (a program may use tools/common and src/, never another program)")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes that point up or across the layers:\n  ${text}")
endif()
