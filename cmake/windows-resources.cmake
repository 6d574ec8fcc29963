# Every Windows program says what it is: a version resource (Properties,
# Details) and an application manifest (asInvoker, long paths, the Windows
# versions it was built for), both made from cmake/resources/ by windres.
#   kelvane_windows_resources(TARGET "What it is"
#                             [PRODUCT NAME] [VERSION 1.2.3.4] [COMPANY TEXT] [COPYRIGHT TEXT])
# The programs of kelvane take the project's name and version; the sample
# product names its own.
enable_language(RC)

function(kelvane_windows_resources target description)
  cmake_parse_arguments(_rc "" "PRODUCT;VERSION;COMPANY;COPYRIGHT" "" ${ARGN})
  if(NOT _rc_PRODUCT)
    set(_rc_PRODUCT ${PROJECT_NAME})
  endif()
  if(NOT _rc_VERSION)
    set(_rc_VERSION ${PROJECT_VERSION})
  endif()
  if(NOT _rc_COMPANY)
    set(_rc_COMPANY "the kelvane developers")
  endif()
  if(NOT _rc_COPYRIGHT)
    set(_rc_COPYRIGHT "Copyright 2026 the kelvane developers")
  endif()
  if(NOT _rc_VERSION MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "${target}: version ${_rc_VERSION} is not one to four numbers")
  endif()
  # The binary fields hold four 16-bit numbers.
  string(REPLACE "." ";" _parts ${_rc_VERSION})
  list(LENGTH _parts _count)
  while(_count LESS 4)
    list(APPEND _parts 0)
    math(EXPR _count "${_count} + 1")
  endwhile()
  foreach(_part ${_parts})
    if(_part GREATER 65535)
      message(FATAL_ERROR "${target}: ${_part} of version ${_rc_VERSION} does not fit a version resource")
    endif()
  endforeach()
  string(REPLACE ";" "," _rc_version_commas "${_parts}")
  string(REPLACE ";" "." _rc_version_dots "${_parts}")
  foreach(_text description _rc_PRODUCT _rc_COMPANY _rc_COPYRIGHT)
    if(${_text} MATCHES "[\"\\\\<>&]")
      message(FATAL_ERROR "${target}: '${${_text}}' has a character that the resource or manifest would need escaped")
    endif()
  endforeach()

  set(_rc_name ${target})
  set(_rc_description ${description})
  set(_rc_product ${_rc_PRODUCT})
  set(_rc_version ${_rc_VERSION})
  set(_rc_company ${_rc_COMPANY})
  set(_rc_copyright ${_rc_COPYRIGHT})
  string(REGEX REPLACE "[^A-Za-z0-9.]" "." _rc_assembly "${_rc_PRODUCT}.${target}")
  set(_dir ${CMAKE_BINARY_DIR}/resources)
  set(_rc_manifest ${_dir}/${target}.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/resources/program.manifest.in ${_rc_manifest} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/resources/program.rc.in ${_dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${_dir}/${target}.rc)
  set_source_files_properties(${_dir}/${target}.rc PROPERTIES OBJECT_DEPENDS ${_rc_manifest})
endfunction()

kelvane_windows_resources(kelvane "kelvane, the patch installer's back end")
kelvane_windows_resources(kelvane-frontend "kelvane-frontend, the patch installer's front end")
kelvane_windows_resources(kelvane-query "kelvane-query, what kelvane installed")
kelvane_windows_resources(kelvane-archive "kelvane-archive, kelvane's backup archives")
kelvane_windows_resources(kelvane-remove "kelvane-remove, takes a patch off")

# What each built exe says of itself, read back by the host build's PE reader
# and by version.dll under wine, with the help and usage errors of the host
# build beside (tests/windows/check-programs.sh).
set(KELVANE_RESOURCE_CHECKS)
foreach(_program kelvane kelvane-frontend kelvane-query kelvane-archive kelvane-remove)
  list(APPEND KELVANE_RESOURCE_CHECKS $<TARGET_FILE:${_program}> ${PROJECT_NAME} ${PROJECT_VERSION})
endforeach()
# The sample product carries its own name and version, which kelvane checks.
list(APPEND KELVANE_RESOURCE_CHECKS $<TARGET_FILE:kelvane-sample-server> "Kelvane Sample Server" 7.1.0.3)
if(KELVANE_TESTS AND KELVANE_HOST_BUILD AND KELVANE_WINE)
  find_program(KELVANE_OBJDUMP NAMES ${KELVANE_MINGW_TRIPLET}-objdump objdump)
  add_test(NAME windows.programs
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/check-programs.sh --wine ${KELVANE_WINE}
                   --objdump ${KELVANE_OBJDUMP} --host-build ${KELVANE_HOST_BUILD}
                   --reader $<TARGET_FILE:file_version> -- ${KELVANE_RESOURCE_CHECKS})
  set_tests_properties(windows.programs PROPERTIES TIMEOUT 300)
endif()
