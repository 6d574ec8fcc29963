# Fails when a file of src/ includes a folder of src/ that it may not use.
# Layers point down only:
#   driver -> patch, product -> frontend, archive, hive, log, layout, transaction -> platform
# Run as: cmake -DROOT=<source dir> -P check-layers.cmake
cmake_minimum_required(VERSION 3.20)

set(allowed_platform "")
set(allowed_hive     platform)
set(allowed_archive  platform)
set(allowed_frontend platform)
set(allowed_log      platform)
set(allowed_layout   "")
set(allowed_transaction platform)
set(allowed_patch    hive archive frontend log layout platform)
set(allowed_product  hive frontend log layout platform)
set(allowed_driver   patch product hive archive frontend log layout platform)
set(layers platform hive archive frontend log layout transaction patch product driver)

file(GLOB_RECURSE sources RELATIVE ${ROOT}/src ${ROOT}/src/*.h ${ROOT}/src/*.cc)
set(faults "")
foreach(source ${sources})
  string(REGEX MATCH "^[^/]+" layer "${source}")
  if(NOT layer IN_LIST layers)
    continue()  # src/main.cc stands above every layer
  endif()
  if(source MATCHES "_test\\.cc$" OR source MATCHES "_testing\\.h$")
    continue()  # TODO(house): until the tests include no higher layer either
  endif()
  file(STRINGS ${ROOT}/src/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"/]+)/.*$" "\\1" target "${line}")
    if(NOT target IN_LIST layers OR target STREQUAL layer OR target IN_LIST allowed_${layer})
      continue()
    endif()
    list(APPEND faults "src/${source} includes ${target}/ (${layer} may use: ${allowed_${layer}})")
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes that point up or across the layers:\n  ${text}")
endif()
