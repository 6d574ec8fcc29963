# CTest's package.msi: two MSIs of this build, of its version and of a
# higher one, made as the target msi makes them, then checked under wine by
# tests/package/check-msi.sh. Takes make-msi.cmake's settings and WINE,
# NEWER (the higher version) and SOURCE.
file(REMOVE_RECURSE ${WORK})
foreach(_which current newer)
  if(_which STREQUAL "current")
    set(_version ${VERSION})
  else()
    set(_version ${NEWER})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DBUILD=${BUILD} -DARCH=${ARCH} -DWXS=${WXS} -DWIXL=${WIXL}
                          -DWIXL_HEAT=${WIXL_HEAT} -DMSIBUILD=${MSIBUILD} -DMSIINFO=${MSIINFO}
                          -DWORK=${WORK}/${_which} -DOUT=${WORK}/kelvane-${_version}.msi -DVERSION=${_version}
                          -P ${SOURCE}/cmake/msi/make-msi.cmake
                  OUTPUT_VARIABLE _log ERROR_VARIABLE _log RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "The MSI of ${_version} was not made:\n${_log}")
  endif()
endforeach()
execute_process(COMMAND bash ${SOURCE}/tests/package/check-msi.sh --msi ${WORK}/kelvane-${VERSION}.msi
                        --version ${VERSION} --wine ${WINE} --newer ${WORK}/kelvane-${NEWER}.msi
                        --newer-version ${NEWER}
                RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "check-msi.sh failed")
endif()
