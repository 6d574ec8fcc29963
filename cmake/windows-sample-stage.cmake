# The Windows sample as the ZIP and the MSI hold it, in a folder of the build
# tree: the Windows spec files, the packages' files as they are (the
# vendor's bytes) with the .cmd scripts in place of the POSIX ones. What is
# signed is this folder, and this folder is what is installed.
#   cmake -DSOURCE=DIR -DSTAGE=DIR -P windows-sample-stage.cmake
foreach(_var SOURCE STAGE)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "windows-sample-stage.cmake: -D${_var}=... is needed")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/package)
file(COPY ${SOURCE}/examples/windows/base.hive ${SOURCE}/examples/windows/patch.hive ${SOURCE}/examples/windows/sp2.hive
     DESTINATION ${STAGE})
file(COPY ${SOURCE}/examples/package/ DESTINATION ${STAGE}/package PATTERN "*.sh" EXCLUDE)
file(COPY ${SOURCE}/examples/windows/package/ DESTINATION ${STAGE}/package)
