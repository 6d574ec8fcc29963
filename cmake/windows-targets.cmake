# Windows build: system libraries of the platform layer, and the Windows-only
# tests of tests/windows (the platform calls themselves, and whole runs
# against real registry values, events, services and version resources).

target_link_libraries(kelvane_core PUBLIC advapi32 shell32 version)

if(KELVANE_TESTS)
  enable_language(RC)

  # The portable unit tests run here too, with a few POSIX calls of their
  # test code (scratch directories, setenv) supplied by posix_compat.h; the
  # tests on KELVANE_POSIX_ONLY_TESTS do not. Any other test that does not
  # build for Windows stops the configuration, so none is left out unseen.
  set(_compat ${CMAKE_SOURCE_DIR}/tests/windows/posix_compat.h)

  # One syntax check per file, all at once (execute_process runs its
  # commands side by side).
  function(kelvane_windows_uncompilable out)
    set(_commands)
    foreach(_source ${ARGN})
      list(APPEND _commands COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -w -include ${_compat}
           -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR}/tests -I${CMAKE_SOURCE_DIR}/tools -I${KELVANE_GOOGLETEST_SOURCE}/include
           -I${KELVANE_BZIP2_SOURCE} -DKELVANE_ARCH="x" -DKELVANE_BINARY="x" -DKELVANE_FRONTEND_BINARY="x"
           -DKELVANE_ARCHIVE_BINARY="x" -DKELVANE_HELPER_DIR="x" -DKELVANE_SOURCE_DIR="x"
           ${CMAKE_SOURCE_DIR}/${_source})
    endforeach()
    set(_failed)
    if(_commands)
      execute_process(${_commands} RESULTS_VARIABLE _results OUTPUT_QUIET ERROR_QUIET)
      set(_index 0)
      foreach(_source ${ARGN})
        list(GET _results ${_index} _result)
        if(NOT _result EQUAL 0)
          list(APPEND _failed ${_source})
        endif()
        math(EXPR _index "${_index} + 1")
      endforeach()
    endif()
    set(${out} ${_failed} PARENT_SCOPE)
  endfunction()

  # Helpers that only POSIX tests start; the Windows build has a program in
  # their place that says so, since kelvane_tests names them.
  set(KELVANE_POSIX_ONLY_HELPERS
    tests/helpers/dialogue_proxy.cc       # stands in for kelvane in the front end's whole runs
    tests/helpers/product_lock_holder.cc  # holds its lock as an abstract socket
    tests/helpers/sample_fake_kelvane.cc  # plays kelvane for the front end's tests
  )
  set(_portable_helpers ${KELVANE_TEST_HELPERS})
  list(REMOVE_ITEM _portable_helpers ${KELVANE_POSIX_ONLY_HELPERS})

  kelvane_windows_uncompilable(_broken ${KELVANE_UNIT_TESTS} ${_portable_helpers})
  if(_broken)
    list(JOIN _broken "\n  " _text)
    message(FATAL_ERROR "Windows build: these do not compile for Windows and are not on "
                        "KELVANE_POSIX_ONLY_TESTS or KELVANE_POSIX_ONLY_HELPERS:\n  ${_text}")
  endif()
  target_compile_options(kelvane_tests PRIVATE -include ${_compat})
  foreach(_source ${KELVANE_POSIX_ONLY_HELPERS})
    get_filename_component(_helper ${_source} NAME_WE)
    set_property(TARGET ${_helper} PROPERTY SOURCES ${CMAKE_SOURCE_DIR}/tests/windows/stand-ins/posix_only.cc)
  endforeach()
  foreach(_helper ${KELVANE_HELPER_TARGETS})
    target_compile_options(${_helper} PRIVATE -include ${_compat})
  endforeach()

  # Programs that the Windows tests start or inspect, in windows-helpers/.
  set(KELVANE_WINDOWS_HELPER_DIR ${CMAKE_BINARY_DIR}/windows-helpers)
  set(KELVANE_WINDOWS_HELPERS
    tests/windows/helpers/child_peer.cc
    tests/windows/helpers/kelvane_scenario.cc
    tests/windows/helpers/lock_app.cc
    tests/windows/helpers/probe.cc
    tests/windows/helpers/run_child.cc
    tests/windows/helpers/test_service.cc
    tests/windows/helpers/versioned.cc
  )
  set(KELVANE_WINDOWS_HELPER_TARGETS)
  foreach(helper ${KELVANE_WINDOWS_HELPERS})
    get_filename_component(name ${helper} NAME_WE)
    get_filename_component(dir ${helper} DIRECTORY)
    set(sources ${helper})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${name}.rc)
      list(APPEND sources ${dir}/${name}.rc)
    endif()
    add_executable(win_${name} ${sources})
    target_link_libraries(win_${name} PRIVATE kelvane_core)
    set_target_properties(win_${name} PROPERTIES OUTPUT_NAME ${name}
                          RUNTIME_OUTPUT_DIRECTORY ${KELVANE_WINDOWS_HELPER_DIR})
    list(APPEND KELVANE_WINDOWS_HELPER_TARGETS win_${name})
  endforeach()

  add_executable(kelvane_windows_tests
    tests/windows/child_win32_test.cc
    tests/windows/exit_codes_win32_test.cc
    tests/windows/frontend_win32_test.cc
    tests/windows/platform_win32_test.cc
    tests/windows/sample_server_win32_test.cc)
  target_include_directories(kelvane_windows_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(kelvane_windows_tests PRIVATE kelvane_core kelvane_signing kelvane_version GTest::gtest
                        GTest::gtest_main)
  target_compile_definitions(kelvane_windows_tests PRIVATE
    KELVANE_BINARY="$<TARGET_FILE:kelvane>"
    KELVANE_FRONTEND_BINARY="$<TARGET_FILE:kelvane-frontend>"
    KELVANE_ARCHIVE_BINARY="$<TARGET_FILE:kelvane-archive>"
    KELVANE_QUERY_BINARY="$<TARGET_FILE:kelvane-query>"
    KELVANE_REMOVE_BINARY="$<TARGET_FILE:kelvane-remove>"
    KELVANE_WINDOWS_HELPER_DIR="${KELVANE_WINDOWS_HELPER_DIR}"
    KELVANE_SAMPLE_SERVER_BINARY="$<TARGET_FILE:kelvane-sample-server>"
    KELVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(kelvane_windows_tests kelvane kelvane-frontend kelvane-archive kelvane-query kelvane-remove
                   kelvane-sample-server ${KELVANE_WINDOWS_HELPER_TARGETS})
  # Wine's service manager mixes up services that several processes create
  # and delete at once: tests of suites named *Service* run one at a time.
  gtest_discover_tests(kelvane_windows_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       TEST_PREFIX "windows." TEST_FILTER "-*Service*" PROPERTIES TIMEOUT 300)
  gtest_discover_tests(kelvane_windows_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       TEST_PREFIX "windows." TEST_FILTER "*Service*"
                       PROPERTIES RESOURCE_LOCK windows_service_manager TIMEOUT 300)

  # Whole runs that only Windows has: a real service, an application holding
  # an event, registry value types. The runner checks their expectations.
  file(GLOB KELVANE_WINDOWS_SCENARIOS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/scenarios-windows/*.scn)
  foreach(scenario ${KELVANE_WINDOWS_SCENARIOS})
    get_filename_component(name ${scenario} NAME_WE)
    add_test(NAME windows.run.${name}
             COMMAND ${CMAKE_COMMAND} -DWINDOWS_ONLY=ON -DSCENARIO=${scenario}
                     -DWORK=${CMAKE_BINARY_DIR}/scenarios/windows-${name} -DWINE=${KELVANE_WINE}
                     -DWIN_RUNNER=$<TARGET_FILE:win_kelvane_scenario> -DWIN_KELVANE=$<TARGET_FILE:kelvane>
                     -DWIN_FRONTEND=$<TARGET_FILE:kelvane-frontend> -DVERSIONED=$<TARGET_FILE:win_versioned>
                     -P ${CMAKE_SOURCE_DIR}/cmake/windows-scenario.cmake)
    set_tests_properties(windows.run.${name} PROPERTIES
                         RESOURCE_LOCK "windows_system_state;windows_service_manager" TIMEOUT 300)
  endforeach()

  # The same scenarios against the POSIX build: needs the host's kelvane,
  # front end, tools and scenario runner (scripts/test-windows passes them).
  set(KELVANE_HOST_BUILD "" CACHE PATH
      "A POSIX build of kelvane (kelvane, kelvane-frontend, kelvane-archive, kelvane-query, kelvane-remove, kelvane-sample-server)")
  set(KELVANE_HOST_SCENARIO_RUNNER "" CACHE FILEPATH "kelvane_scenario built for the host")
  if(KELVANE_HOST_BUILD AND KELVANE_HOST_SCENARIO_RUNNER AND KELVANE_WINE)
    file(GLOB KELVANE_SCENARIOS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/scenarios/*.scn)
    foreach(scenario ${KELVANE_SCENARIOS})
      get_filename_component(name ${scenario} NAME_WE)
      add_test(NAME windows.scenario.${name}
               COMMAND ${CMAKE_COMMAND} -DSCENARIO=${scenario} -DWORK=${CMAKE_BINARY_DIR}/scenarios/${name}
                       -DWINE=${KELVANE_WINE} -DWIN_RUNNER=$<TARGET_FILE:win_kelvane_scenario>
                       -DWIN_KELVANE=$<TARGET_FILE:kelvane> -DWIN_FRONTEND=$<TARGET_FILE:kelvane-frontend>
                       -DWIN_ARCHIVE=$<TARGET_FILE:kelvane-archive> -DHOST_RUNNER=${KELVANE_HOST_SCENARIO_RUNNER}
                       -DHOST_KELVANE=${KELVANE_HOST_BUILD}/kelvane -DHOST_FRONTEND=${KELVANE_HOST_BUILD}/kelvane-frontend
                       -DHOST_ARCHIVE=${KELVANE_HOST_BUILD}/kelvane-archive
                       -DHOST_SAMPLE_SERVER=${KELVANE_HOST_BUILD}/kelvane-sample-server
                       -DVERSIONED=$<TARGET_FILE:win_versioned>
                       -P ${CMAKE_SOURCE_DIR}/cmake/windows-scenario.cmake)
      # Registry values and the catalog in the system directory are shared
      # by the whole wine prefix; the front end's whole runs among the
      # *Service* tests change the catalog too.
      set_tests_properties(windows.scenario.${name} PROPERTIES
                           RESOURCE_LOCK "windows_system_state;windows_service_manager" TIMEOUT 300)
    endforeach()
  endif()
endif()
