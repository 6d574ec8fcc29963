# One whole-run scenario played twice, through the POSIX front end and
# kelvane on the host and through the Windows ones under wine, by the same
# scenario runner; the two reports (the front ends' transcripts among them,
# and the listings of the backup archives, both read by the host's
# kelvane-archive) must agree line by line. Run by CTest:
#   cmake -DSCENARIO=... -DWORK=... -DWINE=... -DWIN_RUNNER=... -DWIN_KELVANE=...
#         -DWIN_FRONTEND=... -DHOST_RUNNER=... -DHOST_KELVANE=... -DHOST_FRONTEND=...
#         -DHOST_ARCHIVE=... -DVERSIONED=... [-DWIN_ARCHIVE=...]
#         -P windows-scenario.cmake
# With -DWINDOWS_ONLY=ON, only the Windows run, which must meet the
# scenario's expectations.

# Wine shows the host's root as drive Z:.
function(windows_path out path)
  string(REPLACE "/" "\\" path "${path}")
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

get_filename_component(name ${SCENARIO} NAME_WE)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

if(NOT WINDOWS_ONLY)
  set(ENV{KELVANE_SAMPLE_SERVER} ${HOST_SAMPLE_SERVER})
  execute_process(COMMAND ${HOST_RUNNER} run ${HOST_KELVANE} ${HOST_FRONTEND} ${SCENARIO} ${WORK}/posix
                          ${WORK}/posix.txt ${VERSIONED}
                  RESULT_VARIABLE posix_result)
endif()
windows_path(win_kelvane ${WIN_KELVANE})
windows_path(win_frontend ${WIN_FRONTEND})
windows_path(win_scenario ${SCENARIO})
windows_path(win_work ${WORK}/windows)
windows_path(win_out ${WORK}/windows.txt)
windows_path(win_versioned ${VERSIONED})
execute_process(COMMAND ${WINE} ${WIN_RUNNER} run ${win_kelvane} ${win_frontend} ${win_scenario} ${win_work} ${win_out}
                        ${win_versioned}
                RESULT_VARIABLE windows_result)

# A Windows-only scenario: its expectations are the test.
if(WINDOWS_ONLY)
  file(READ ${WORK}/windows.txt report)
  if(NOT windows_result EQUAL 0)
    message(FATAL_ERROR "${name}: the run did not go as expected (${windows_result}):\n${report}")
  endif()
  message(STATUS "${name}: as expected")
  return()
endif()

# The archives: the format is one, so the host's reader takes both. The
# Windows archives are read by kelvane-archive.exe under wine as well, which
# must tell the same (paths and line ends aside).
set(archive_differences "")
foreach(side posix windows)
  file(GLOB_RECURSE archives RELATIVE ${WORK}/${side} ${WORK}/${side}/*.bak)
  list(SORT archives)
  foreach(archive ${archives})
    file(APPEND ${WORK}/${side}.txt "== archive ${archive}\n")
    foreach(command list verify)
      execute_process(COMMAND ${HOST_ARCHIVE} ${command} ${WORK}/${side}/${archive}
                      OUTPUT_VARIABLE listing ERROR_VARIABLE listing RESULT_VARIABLE result)
      string(REPLACE "${WORK}/${side}/${archive}" "$ARCHIVE" listing "${listing}")
      string(REPLACE "${WORK}/${side}" "$ROOT" listing "${listing}")
      file(APPEND ${WORK}/${side}.txt "${command} (exit ${result}):\n${listing}")
      if(side STREQUAL "windows" AND WIN_ARCHIVE)
        windows_path(win_archive_file ${WORK}/${side}/${archive})
        execute_process(COMMAND ${WINE} ${WIN_ARCHIVE} ${command} ${win_archive_file}
                        OUTPUT_VARIABLE win_listing ERROR_VARIABLE win_listing RESULT_VARIABLE win_result)
        string(REPLACE "\r\n" "\n" win_listing "${win_listing}")
        string(REPLACE "${win_archive_file}" "$ARCHIVE" win_listing "${win_listing}")
        string(REPLACE "${win_work}" "$ROOT" win_listing "${win_listing}")
        if(NOT win_listing STREQUAL listing OR NOT win_result EQUAL result)
          string(APPEND archive_differences "kelvane-archive ${command} ${archive}: the host's reader (exit ${result}):\n"
                 "${listing}kelvane-archive.exe (exit ${win_result}):\n${win_listing}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(archive_differences)
  message(FATAL_ERROR "${name}: the two readers of the archives differ:\n${archive_differences}")
endif()

if(NOT posix_result EQUAL 0 OR NOT windows_result EQUAL 0)
  message(FATAL_ERROR "${name}: the runner failed (POSIX ${posix_result}, Windows ${windows_result}); "
                      "reports in ${WORK}")
endif()
execute_process(COMMAND diff -u --label posix ${WORK}/posix.txt --label windows ${WORK}/windows.txt
                OUTPUT_VARIABLE difference RESULT_VARIABLE different)
if(different)
  message(FATAL_ERROR "${name}: the POSIX and the Windows runs differ:\n${difference}")
endif()
file(STRINGS ${WORK}/windows.txt lines)
list(LENGTH lines count)
message(STATUS "${name}: POSIX and Windows runs agree, ${count} lines")
