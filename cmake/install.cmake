# cmake --install: the programs (bin), their man pages (share/man/man1), the
# README and docs/ (share/doc/kelvane) and the sample (share/kelvane/examples).
# The packages of cmake/package.cmake are made from the same rules.
include(GNUInstallDirs)

set(KELVANE_INSTALL_EXAMPLESDIR ${CMAKE_INSTALL_DATADIR}/kelvane/examples)
# Whatever the umask of the checkout or the build: 755 and 644.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_kelvane_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(_kelvane_program_permissions ${_kelvane_file_permissions} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)

# help2man makes the man pages of the programs that have --help and
# --version. AUTO makes them when it is found; the package build asks for ON.
set(KELVANE_MAN_PAGES AUTO CACHE STRING "Man pages: AUTO (when help2man is found), ON (help2man required) or OFF")
set_property(CACHE KELVANE_MAN_PAGES PROPERTY STRINGS AUTO ON OFF)
set(_kelvane_help2man "")
if(NOT WIN32)
  # Man pages and the changelog are installed compressed, as Debian's policy wants.
  find_program(KELVANE_GZIP gzip REQUIRED)
endif()
if(NOT WIN32 AND NOT KELVANE_MAN_PAGES STREQUAL "OFF")
  find_program(KELVANE_HELP2MAN help2man)
  if(KELVANE_HELP2MAN)
    set(_kelvane_help2man ${KELVANE_HELP2MAN})
  elseif(KELVANE_MAN_PAGES STREQUAL "ON")
    message(FATAL_ERROR "KELVANE_MAN_PAGES=ON needs help2man (apt-get install help2man)")
  else()
    message(STATUS "Man pages: help2man not found, only the pages written by hand are made")
  endif()
endif()

# kelvane_program(TARGET [SCRIPT FILE]): installs the program and makes its
# man page, either written by hand as man/TARGET.1.in (@PROJECT_VERSION@
# filled in) or made by help2man from its --help, with the sections of
# man/TARGET.h2m (its NAME line, SEE ALSO) when there is one. SCRIPT names
# the built file of a program that is a script, not a target.
function(kelvane_program target)
  cmake_parse_arguments(PARSE_ARGV 1 _program "" "SCRIPT" "")
  if(_program_SCRIPT)
    install(PROGRAMS ${_program_SCRIPT} DESTINATION ${CMAKE_INSTALL_BINDIR})
    set(_run ${_program_SCRIPT})
  else()
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    set(_run $<TARGET_FILE:${target}>)
  endif()
  set_property(GLOBAL APPEND PROPERTY KELVANE_INSTALLED_PROGRAMS ${target})
  if(WIN32 OR KELVANE_MAN_PAGES STREQUAL "OFF")
    return()
  endif()

  set(_page ${CMAKE_BINARY_DIR}/man/${target}.1)
  set(_by_hand ${CMAKE_SOURCE_DIR}/man/${target}.1.in)
  set(_sections ${CMAKE_SOURCE_DIR}/man/${target}.h2m)
  if(EXISTS ${_by_hand})
    configure_file(${_by_hand} ${_page} @ONLY)
    set(_make_page)
    set(_depends ${_page})
  elseif(_kelvane_help2man)
    set(_include)
    if(_program_SCRIPT)
      set(_depends ${_program_SCRIPT})
    else()
      set(_depends ${target})
    endif()
    if(EXISTS ${_sections})
      set(_include --include ${_sections})
      list(APPEND _depends ${_sections})
    endif()
    # The version is the project's: the rest of what --version shows (the
    # front end's kelvane-version line, with its path) is not for the page.
    set(_make_page COMMAND ${_kelvane_help2man} --no-info --section 1 --version-string ${PROJECT_VERSION}
                   ${_include} --output ${_page} ${_run})
  else()
    return()
  endif()
  # -n leaves the time stamp out of the compressed page.
  add_custom_command(OUTPUT ${_page}.gz
                     ${_make_page}
                     COMMAND ${KELVANE_GZIP} -9nkf ${_page}
                     DEPENDS ${_depends}
                     COMMENT "Man page ${target}.1"
                     VERBATIM)
  add_custom_target(man_${target} ALL DEPENDS ${_page}.gz)
  install(FILES ${_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 PERMISSIONS ${_kelvane_file_permissions})
  set_property(GLOBAL APPEND PROPERTY KELVANE_MAN_PAGES ${target})
endfunction()

# The installed programs (kelvane-sample-server is the sample product, not
# part of kelvane). A new program joins with one line here; for its man page
# it needs --help and --version, and may bring man/NAME.h2m.
kelvane_program(kelvane)
kelvane_program(kelvane-archive)
kelvane_program(kelvane-frontend)
kelvane_program(kelvane-query)
kelvane_program(kelvane-remove)
if(NOT WIN32)
  # The controller's page of the fleet: Python, for POSIX hosts only.
  kelvane_program(kelvane-fleet-report SCRIPT ${CMAKE_BINARY_DIR}/kelvane-fleet-report)
endif()

if(NOT WIN32)
  install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
          PERMISSIONS ${_kelvane_file_permissions})
  # The changelog (packaging/changelog: its newest entry is the project's version).
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
                     COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog
                     COMMAND ${KELVANE_GZIP} -9nf ${CMAKE_BINARY_DIR}/packaging/changelog
                     DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
                     VERBATIM)
  add_custom_target(kelvane_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
          PERMISSIONS ${_kelvane_file_permissions})
  # docs/ keeps its name, so that the README's links hold.
  install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILE_PERMISSIONS ${_kelvane_file_permissions})
endif()
# The Ansible collection (docs/fleet.md), where ansible-core looks for the
# system's collections; its unit tests stay in the source.
if(NOT WIN32)
  install(DIRECTORY integrations/ansible/ansible_collections/kelvane/patching/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/ansible/collections/ansible_collections/kelvane/patching
          FILE_PERMISSIONS ${_kelvane_file_permissions}
          PATTERN tests EXCLUDE PATTERN __pycache__ EXCLUDE)
endif()
if(NOT WIN32)
  # The sample signed as it is built: a key pair of this build directory's
  # own (its secret stays here, never in the source or the package), the
  # digest list of each spec file written by kelvane-archive, signed by
  # kelvane-sign. The public key, the lists and the signatures go with the
  # sample, beside its spec files.
  set(_kelvane_signed ${CMAKE_BINARY_DIR}/sample-signed)
  set(_kelvane_key ${CMAKE_BINARY_DIR}/sample-key/kelvane-sample.key)
  file(GLOB_RECURSE _kelvane_sample_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/package/*)
  set(_kelvane_signed_files ${_kelvane_signed}/kelvane-sample.pub)
  set(_kelvane_sign_commands)
  foreach(_spec base patch sp2)
    list(APPEND _kelvane_signed_files ${_kelvane_signed}/${_spec}.hive.sha256 ${_kelvane_signed}/${_spec}.hive.sha256.minisig)
    list(APPEND _kelvane_sign_commands
         COMMAND $<TARGET_FILE:kelvane-archive> digest --package ${CMAKE_SOURCE_DIR}/examples/package/${_spec}
                 --output ${_kelvane_signed}/${_spec}.hive.sha256 ${CMAKE_SOURCE_DIR}/examples/${_spec}.hive
         COMMAND $<TARGET_FILE:kelvane-sign> sign ${_kelvane_key} ${_kelvane_signed}/${_spec}.hive.sha256)
  endforeach()
  add_custom_command(OUTPUT ${_kelvane_signed_files}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${_kelvane_signed} ${CMAKE_BINARY_DIR}/sample-key
                     COMMAND sh -c "test -f '${_kelvane_key}' || '$<TARGET_FILE:kelvane-sign>' keygen '${_kelvane_key}' '${_kelvane_key}.pub'"
                     COMMAND ${CMAKE_COMMAND} -E copy ${_kelvane_key}.pub ${_kelvane_signed}/kelvane-sample.pub
                     ${_kelvane_sign_commands}
                     DEPENDS kelvane-archive kelvane-sign ${_kelvane_sample_files} ${CMAKE_SOURCE_DIR}/examples/base.hive
                             ${CMAKE_SOURCE_DIR}/examples/patch.hive ${CMAKE_SOURCE_DIR}/examples/sp2.hive
                     COMMENT "Signing the sample with this build's own key"
                     VERBATIM)
  add_custom_target(kelvane_sample_signature ALL DEPENDS ${_kelvane_signed_files})
  install(FILES ${_kelvane_signed_files} DESTINATION ${KELVANE_INSTALL_EXAMPLESDIR}
          PERMISSIONS ${_kelvane_file_permissions})
  # The sample product's server, built: a program of the package's own, not
  # on the PATH. Copied into a product's bin/, it is what kelvane's version
  # check runs and what the sample's lock and service stand for.
  install(TARGETS kelvane-sample-server RUNTIME DESTINATION lib/kelvane)
  # The sample's scripts are started directly, so they keep their execute
  # bits; its Windows form is the ZIP's.
  install(DIRECTORY examples/ DESTINATION ${KELVANE_INSTALL_EXAMPLESDIR}
          FILE_PERMISSIONS ${_kelvane_file_permissions}
          PATTERN "*.sh" PERMISSIONS ${_kelvane_program_permissions}
          PATTERN "systemctl" PERMISSIONS ${_kelvane_program_permissions}
          PATTERN "windows" EXCLUDE PATTERN "*_win32.cc" EXCLUDE)
else()
  # The ZIP's documents, licences and sample, as Windows reads and runs them.
  include(${CMAKE_SOURCE_DIR}/cmake/windows-install.cmake)
endif()
