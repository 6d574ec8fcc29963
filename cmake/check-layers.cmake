# Fails when a file of src/, tests included, includes a folder of src/ that
# it may not use, itself or through a header of tests/support/. Layers point
# down only:
#   driver -> patch, product -> dialogue, archive, hive, log, layout, transaction -> platform
# removal (the planner of kelvane-query and the removal tool) stands beside
# patch and product and uses only hive, archive, layout and platform.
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

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes that point up or across the layers:\n  ${text}")
endif()
