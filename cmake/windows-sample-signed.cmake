# The Windows sample signed as it is built, as the POSIX one is
# (cmake/install.cmake): staged as the packages hold it
# (windows-sample-stage.cmake), each spec file's digest list written by
# kelvane-archive and signed by kelvane-sign with a key pair of this build
# directory's own. Its secret stays in sample-key/, never in the source or a
# package; the public key, the lists and the signatures go with the sample.
#
# Both programs run on the build host: those of KELVANE_HOST_TOOLS, a POSIX
# build of kelvane (scripts/test-windows and scripts/package give theirs), or
# else both built here for the host, in host-tools/.
set(KELVANE_HOST_TOOLS "" CACHE PATH
    "A POSIX build of kelvane whose kelvane-archive and kelvane-sign sign the Windows sample (built in host-tools/ when empty)")
if(KELVANE_HOST_TOOLS)
  set(_kelvane_host_archive ${KELVANE_HOST_TOOLS}/kelvane-archive)
  set(_kelvane_host_sign ${KELVANE_HOST_TOOLS}/kelvane-sign)
  set(_kelvane_host_depends ${_kelvane_host_archive} ${_kelvane_host_sign})
else()
  include(ExternalProject)
  set(_kelvane_host_dir ${CMAKE_BINARY_DIR}/host-tools)
  set(_kelvane_host_archive ${_kelvane_host_dir}/kelvane-archive)
  set(_kelvane_host_sign ${_kelvane_host_dir}/kelvane-sign)
  # The host's own compilers: nothing of this build's toolchain goes along.
  ExternalProject_Add(kelvane_host_tools
                      SOURCE_DIR ${CMAKE_SOURCE_DIR}
                      BINARY_DIR ${_kelvane_host_dir}
                      CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF
                      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target kelvane-archive kelvane-sign
                      BUILD_ALWAYS ON
                      INSTALL_COMMAND ""
                      BUILD_BYPRODUCTS ${_kelvane_host_archive} ${_kelvane_host_sign})
  set(_kelvane_host_depends kelvane_host_tools ${_kelvane_host_archive} ${_kelvane_host_sign})
endif()

set(KELVANE_WINDOWS_SAMPLE ${CMAKE_BINARY_DIR}/windows-sample)
set(_kelvane_key ${CMAKE_BINARY_DIR}/sample-key/kelvane-sample.key)
file(GLOB_RECURSE _kelvane_windows_sample_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/package/*
     ${CMAKE_SOURCE_DIR}/examples/windows/*)
set(_kelvane_windows_signed ${KELVANE_WINDOWS_SAMPLE}/kelvane-sample.pub)
set(_kelvane_windows_sign_commands)
foreach(_spec base patch sp2)
  list(APPEND _kelvane_windows_signed ${KELVANE_WINDOWS_SAMPLE}/${_spec}.hive.sha256
       ${KELVANE_WINDOWS_SAMPLE}/${_spec}.hive.sha256.minisig)
  list(APPEND _kelvane_windows_sign_commands
       COMMAND ${_kelvane_host_archive} digest --package ${KELVANE_WINDOWS_SAMPLE}/package/${_spec}
               --output ${KELVANE_WINDOWS_SAMPLE}/${_spec}.hive.sha256 ${KELVANE_WINDOWS_SAMPLE}/${_spec}.hive
       COMMAND ${_kelvane_host_sign} sign ${_kelvane_key} ${KELVANE_WINDOWS_SAMPLE}/${_spec}.hive.sha256)
endforeach()
add_custom_command(OUTPUT ${_kelvane_windows_signed}
                   COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DSTAGE=${KELVANE_WINDOWS_SAMPLE}
                           -P ${CMAKE_SOURCE_DIR}/cmake/windows-sample-stage.cmake
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/sample-key
                   COMMAND sh -c "test -f '${_kelvane_key}' || '${_kelvane_host_sign}' keygen '${_kelvane_key}' '${_kelvane_key}.pub'"
                   COMMAND ${CMAKE_COMMAND} -E copy ${_kelvane_key}.pub ${KELVANE_WINDOWS_SAMPLE}/kelvane-sample.pub
                   ${_kelvane_windows_sign_commands}
                   DEPENDS ${_kelvane_host_depends} ${_kelvane_windows_sample_sources}
                           ${CMAKE_SOURCE_DIR}/cmake/windows-sample-stage.cmake
                   COMMENT "Signing the Windows sample with this build's own key"
                   VERBATIM)
add_custom_target(kelvane_windows_sample ALL DEPENDS ${_kelvane_windows_signed})
