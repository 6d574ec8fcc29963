# CPack, from the rules of cmake/install.cmake: a Debian package of the
# POSIX build, a ZIP of the Windows build. scripts/package builds both.
#   cpack --config build/CPackConfig.cmake      (in a configured, built tree)

set(KELVANE_PACKAGE_MAINTAINER "kelvane developers <kelvane@kelvane.example>"
    CACHE STRING "The packages' maintainer: Name <address>")

set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VENDOR "the kelvane developers")
set(CPACK_PACKAGE_CONTACT ${KELVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back end and front end of a patch installer for a server product")
set(CPACK_PACKAGE_DESCRIPTION
    "kelvane installs the patches of a Windows server product, on Windows and
on POSIX hosts, where small stand-ins take the place of the registry, named
events and the service manager. It settles the installation directory,
verifies the installed product, checks prerequisites, stops the product,
backs up and replaces the components' files and records everything in the
installation's manifest.

The package holds kelvane, the back end; kelvane-frontend, the reference front
end that runs it, answers its questions and extracts the package files it
asks for; kelvane-archive, which lists, verifies and extracts the backup
archives; kelvane-query, which shows what is installed and whether each patch
can be taken off; kelvane-remove, which takes a patch off again; kelvane-fleet-report, which
writes one static HTML page of a fleet's installations; the documentation,
the Ansible collection and a sample patch.")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(KELVANE_ARCH_X86)
    set(_kelvane_system win32)
  else()
    set(_kelvane_system win64)
  endif()
  # (include(CPack) leaves CPACK_PACKAGE_FILE_NAME at the source package's name.)
  set(_kelvane_zip_name kelvane-${PROJECT_VERSION}-${_kelvane_system})
  set(CPACK_PACKAGE_FILE_NAME ${_kelvane_zip_name})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_NAME kelvane)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELVANE_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # kelvane-fleet-report is a Python program; shlibdeps adds the libraries' own.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
  # Makes the catalog's directory, /var/lib/kelvane.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)

# The package as a user meets it: installed into a scratch root (the Debian
# package) or unpacked (the ZIP), its programs run
# (tests/package/check-deb.sh, check-zip.sh). The target check_package
# checks what `cpack` (or the target package) made in this directory
# (scripts/package);
# the test package.deb or package.zip builds one of its own with CPack first.
get_property(_kelvane_programs GLOBAL PROPERTY KELVANE_INSTALLED_PROGRAMS)
get_property(_kelvane_man_pages GLOBAL PROPERTY KELVANE_MAN_PAGES)
string(REPLACE ";" " " _kelvane_programs "${_kelvane_programs}")
string(REPLACE ";" " " _kelvane_man_pages "${_kelvane_man_pages}")
set(_kelvane_check_args --version ${PROJECT_VERSION} --programs "${_kelvane_programs}" --source ${CMAKE_SOURCE_DIR})
if(NOT WIN32)
  set(_kelvane_check ${CMAKE_SOURCE_DIR}/tests/package/check-deb.sh)
  list(APPEND _kelvane_check_args --man-pages "${_kelvane_man_pages}")
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _kelvane_deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(_kelvane_made --deb ${CMAKE_BINARY_DIR}/${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${_kelvane_deb_arch}.deb)
  set(_kelvane_test package.deb)
else()
  set(_kelvane_check ${CMAKE_SOURCE_DIR}/tests/package/check-zip.sh)
  find_program(KELVANE_OBJDUMP NAMES ${KELVANE_MINGW_TRIPLET}-objdump objdump)
  list(APPEND _kelvane_check_args --objdump ${KELVANE_OBJDUMP} --wine "${KELVANE_WINE}")
  set(_kelvane_made --zip ${CMAKE_BINARY_DIR}/${_kelvane_zip_name}.zip)
  set(_kelvane_test package.zip)
endif()
# The checks run this build's cmake and cpack.
set(_kelvane_check_command ${CMAKE_COMMAND} -E env CMAKE=${CMAKE_COMMAND} CPACK=${CMAKE_CPACK_COMMAND}
    bash ${_kelvane_check})
add_custom_target(check_package
                  COMMAND ${_kelvane_check_command} ${_kelvane_made} ${_kelvane_check_args}
                  USES_TERMINAL VERBATIM)
if(KELVANE_TESTS)
  find_program(KELVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(WIN32 OR KELVANE_DPKG_SHLIBDEPS)
    add_test(NAME ${_kelvane_test}
             COMMAND ${_kelvane_check_command} --cpack ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${_kelvane_check_args})
    set_tests_properties(${_kelvane_test} PROPERTIES TIMEOUT 300)
    if(WIN32)
      # The README's steps start a wine prefix of their own, which keeps two
      # cores busy for seconds.
      set_tests_properties(${_kelvane_test} PROPERTIES PROCESSORS 2)
    endif()
  else()
    message(STATUS "package.deb test left out: it needs dpkg-shlibdeps (dpkg-dev)")
  endif()
endif()

# The MSI beside the ZIP (cmake/msi.cmake).
if(WIN32)
  include(${CMAKE_SOURCE_DIR}/cmake/msi.cmake)
endif()
