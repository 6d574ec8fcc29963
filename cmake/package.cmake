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
archives; the documentation and a sample patch.")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(KELVANE_ARCH_X86)
    set(_kelvane_system win32)
  else()
    set(_kelvane_system win64)
  endif()
  set(CPACK_PACKAGE_FILE_NAME kelvane-${PROJECT_VERSION}-${_kelvane_system})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_NAME kelvane)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELVANE_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)

# The package as a user meets it: built with CPack from this tree into a
# scratch directory, installed there and its programs run
# (tests/package/check-deb.sh, check-zip.sh).
if(KELVANE_TESTS)
  get_property(_kelvane_programs GLOBAL PROPERTY KELVANE_INSTALLED_PROGRAMS)
  get_property(_kelvane_man_pages GLOBAL PROPERTY KELVANE_MAN_PAGES)
  string(REPLACE ";" " " _kelvane_programs "${_kelvane_programs}")
  string(REPLACE ";" " " _kelvane_man_pages "${_kelvane_man_pages}")
  set(_kelvane_check_args --cpack ${CMAKE_BINARY_DIR}/CPackConfig.cmake --version ${PROJECT_VERSION}
      --programs "${_kelvane_programs}" --source ${CMAKE_SOURCE_DIR})
  if(NOT WIN32)
    find_program(KELVANE_DPKG_DEB dpkg-deb)
    find_program(KELVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(KELVANE_DPKG_DEB AND KELVANE_DPKG_SHLIBDEPS)
      add_test(NAME package.deb
               COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/check-deb.sh ${_kelvane_check_args}
                       --man-pages "${_kelvane_man_pages}")
      set_tests_properties(package.deb PROPERTIES TIMEOUT 300)
    else()
      message(STATUS "package.deb test left out: it needs dpkg-deb and dpkg-shlibdeps (dpkg-dev)")
    endif()
  else()
    find_program(KELVANE_OBJDUMP NAMES ${KELVANE_MINGW_TRIPLET}-objdump objdump)
    add_test(NAME package.zip
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/check-zip.sh ${_kelvane_check_args}
                     --objdump ${KELVANE_OBJDUMP} --wine "${KELVANE_WINE}")
    set_tests_properties(package.zip PROPERTIES TIMEOUT 300)
  endif()
endif()
