# Builds kelvane's MSI from a configured and built Windows tree with Debian's
# msitools: the tree installed (stripped) into a stage, wixl-heat's list of
# its files, wixl, and msibuild for the PATH entry that wixl has no element
# for (the Environment table and the actions that write and remove it).
#   cmake -DBUILD=DIR -DWORK=DIR -DOUT=FILE.msi -DVERSION=V -DARCH=x64|x86
#         -DWXS=kelvane.wxs -DWIXL=... -DWIXL_HEAT=... -DMSIBUILD=... -DMSIINFO=... -P make-msi.cmake
foreach(_var BUILD WORK OUT VERSION ARCH WXS WIXL WIXL_HEAT MSIBUILD MSIINFO)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "make-msi.cmake: -D${_var}=... is needed")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    list(GET ARGN 0 _program)
    message(FATAL_ERROR "make-msi.cmake: ${_program} failed (${_result})")
  endif()
endfunction()

set(_stage ${WORK}/stage)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${_stage} --strip)

# Sorted, so that the same files make the same package.
file(GLOB_RECURSE _files RELATIVE ${WORK} ${_stage}/*)
list(SORT _files)
list(JOIN _files "\n" _list)
file(WRITE ${WORK}/files.txt "${_list}\n")
execute_process(COMMAND ${WIXL_HEAT} -p stage/ --component-group InstalledFiles --var var.SourceDir
                        --directory-ref INSTALLDIR
                WORKING_DIRECTORY ${WORK} INPUT_FILE ${WORK}/files.txt OUTPUT_FILE ${WORK}/files.wxs
                RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "make-msi.cmake: wixl-heat failed (${_result})")
endif()

if(ARCH STREQUAL "x86")
  set(_program_files ProgramFilesFolder)
else()
  set(_program_files ProgramFiles64Folder)
endif()
# wixl takes the files' sources relative to the folder it runs in.
file(COPY ${WXS} DESTINATION ${WORK})
get_filename_component(_wxs ${WXS} NAME)
file(REMOVE ${OUT})
execute_process(COMMAND ${WIXL} -a ${ARCH} -D SourceDir=stage -D Version=${VERSION}
                        -D ProgramFilesFolder=${_program_files} -o ${OUT} ${_wxs} files.wxs
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "make-msi.cmake: wixl failed (${_result})")
endif()

# The system PATH gets [INSTALLDIR]bin at its end while the product is
# installed: "=" sets it at installation, "-" takes it off at removal, "*"
# makes it the machine's variable, and [~] keeps what the PATH already
# holds. Windows Installer writes and removes it in the standard actions
# WriteEnvironmentStrings and RemoveEnvironmentStrings, at their usual
# places in the sequence.
set(_tab "\t")
file(WRITE ${WORK}/Environment.idt
     "Environment${_tab}Name${_tab}Value${_tab}Component_\r\n"
     "s72${_tab}l255${_tab}L255${_tab}s72\r\n"
     "Environment${_tab}Environment\r\n"
     "SystemPath${_tab}=-*PATH${_tab}[~];[INSTALLDIR]bin${_tab}InstallDirKey\r\n")
execute_process(COMMAND ${MSIINFO} export ${OUT} InstallExecuteSequence
                OUTPUT_VARIABLE _sequence RESULT_VARIABLE _result)
if(NOT _result EQUAL 0 OR NOT _sequence MATCHES "InstallFiles")
  message(FATAL_ERROR "make-msi.cmake: cannot read the package's InstallExecuteSequence")
endif()
string(REGEX REPLACE "[\r\n]+$" "" _sequence "${_sequence}")
string(REPLACE "\r\n" "\n" _sequence "${_sequence}")
string(REPLACE "\n" "\r\n" _sequence "${_sequence}")
file(WRITE ${WORK}/InstallExecuteSequence.idt
     "${_sequence}\r\n"
     "RemoveEnvironmentStrings${_tab}${_tab}3300\r\n"
     "WriteEnvironmentStrings${_tab}${_tab}5200\r\n")
run(${MSIBUILD} ${OUT} -i ${WORK}/Environment.idt -i ${WORK}/InstallExecuteSequence.idt)
