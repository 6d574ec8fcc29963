# kelvane's MSI, built with Debian's msitools (wixl) from what cmake --install
# puts into a stage (cmake/msi/make-msi.cmake): the target msi makes
# kelvane-VERSION-win64.msi in the build directory (scripts/package), and
# CTest's package.msi builds one of its own, and one of a higher version,
# and checks them under wine (tests/package/check-msi.sh).
find_program(KELVANE_WIXL wixl)
find_program(KELVANE_WIXL_HEAT wixl-heat)
find_program(KELVANE_MSIBUILD msibuild)
find_program(KELVANE_MSIINFO msiinfo)
if(NOT KELVANE_WIXL OR NOT KELVANE_WIXL_HEAT OR NOT KELVANE_MSIBUILD OR NOT KELVANE_MSIINFO)
  message(STATUS "MSI: msitools and wixl not found (apt-get install msitools wixl): no target msi")
  return()
endif()

# The upgrade code is the product line's for good: every later kelvane MSI
# replaces an earlier one. So is the component of the PATH entry.
set(KELVANE_MSI_UPGRADE_CODE F342F446-56EC-49FB-92BB-09499B9926C9)
set(KELVANE_MSI_PATH_COMPONENT AC117008-3CDE-438A-86B7-1C497B52050F)
configure_file(${CMAKE_SOURCE_DIR}/cmake/msi/kelvane.wxs.in ${CMAKE_BINARY_DIR}/msi/kelvane.wxs @ONLY)
if(KELVANE_ARCH_X86)
  set(_kelvane_msi_arch x86)
else()
  set(_kelvane_msi_arch x64)
endif()
set(_kelvane_msi_name ${_kelvane_zip_name}.msi)
set(_kelvane_make_msi ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DARCH=${_kelvane_msi_arch}
    -DWXS=${CMAKE_BINARY_DIR}/msi/kelvane.wxs -DWIXL=${KELVANE_WIXL} -DWIXL_HEAT=${KELVANE_WIXL_HEAT}
    -DMSIBUILD=${KELVANE_MSIBUILD} -DMSIINFO=${KELVANE_MSIINFO})
add_custom_target(msi
                  COMMAND ${_kelvane_make_msi} -DWORK=${CMAKE_BINARY_DIR}/msi/work
                          -DOUT=${CMAKE_BINARY_DIR}/${_kelvane_msi_name} -DVERSION=${PROJECT_VERSION}
                          -P ${CMAKE_SOURCE_DIR}/cmake/msi/make-msi.cmake
                  COMMENT "Building ${_kelvane_msi_name}"
                  VERBATIM)
add_dependencies(msi kelvane kelvane-frontend kelvane-query kelvane-archive kelvane-remove kelvane-sample-server)
add_custom_target(check_msi
                  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/check-msi.sh
                          --msi ${CMAKE_BINARY_DIR}/${_kelvane_msi_name} --version ${PROJECT_VERSION}
                          --wine "${KELVANE_WINE}"
                  USES_TERMINAL VERBATIM)

if(KELVANE_TESTS AND KELVANE_WINE)
  # The newer package only needs a higher version: its files are the same.
  math(EXPR _newer_patch "${PROJECT_VERSION_PATCH} + 1")
  add_test(NAME package.msi
           COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DARCH=${_kelvane_msi_arch}
                   -DWXS=${CMAKE_BINARY_DIR}/msi/kelvane.wxs -DWIXL=${KELVANE_WIXL} -DWIXL_HEAT=${KELVANE_WIXL_HEAT}
                   -DMSIBUILD=${KELVANE_MSIBUILD} -DMSIINFO=${KELVANE_MSIINFO} -DWINE=${KELVANE_WINE}
                   -DWORK=${CMAKE_BINARY_DIR}/msi/test -DVERSION=${PROJECT_VERSION}
                   -DNEWER=${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${_newer_patch}
                   -DSOURCE=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/msi/test-msi.cmake)
  # A wine prefix of its own: its start keeps two cores busy for seconds.
  set_tests_properties(package.msi PROPERTIES TIMEOUT 300 PROCESSORS 2)
endif()
