# The Ansible collection (integrations/ansible): the unit tests of its shared
# logic, and the fleet test, which runs the example playbook over SSH on a
# fleet of hosts made on this machine (tests/fleet/fleet-test.sh).
if(WIN32 OR NOT KELVANE_TESTS)
  return()
endif()
# The unit tests run with the Python that runs ansible-playbook, so that
# the Windows action plugins' tests can load ansible-core (they are skipped
# without it); any python3 runs the others.
find_program(KELVANE_ANSIBLE_PLAYBOOK ansible-playbook)
set(_kelvane_python "")
if(KELVANE_ANSIBLE_PLAYBOOK)
  file(STRINGS ${KELVANE_ANSIBLE_PLAYBOOK} _kelvane_shebang LIMIT_COUNT 1)
  if(_kelvane_shebang MATCHES "^#! *(/[^ ]*python[0-9.]*)")
    set(_kelvane_python ${CMAKE_MATCH_1})
  endif()
endif()
if(NOT _kelvane_python)
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    message(STATUS "fleet tests left out: they need python3")
    return()
  endif()
  set(_kelvane_python ${Python3_EXECUTABLE})
endif()
set(_kelvane_collection ${CMAKE_SOURCE_DIR}/integrations/ansible/ansible_collections/kelvane/patching)
# kelvane-fleet-report on saved kelvane-query documents, as a site without Ansible runs it.
add_test(NAME fleet.report
         COMMAND ${_kelvane_python} ${CMAKE_SOURCE_DIR}/tools/fleet/fleet_report_test.py ${CMAKE_BINARY_DIR}
                 ${CMAKE_SOURCE_DIR})
add_test(NAME fleet.unit
         COMMAND ${_kelvane_python} -m unittest discover -s ${_kelvane_collection}/tests/unit/plugins/module_utils)
# ansible-doc and ansible-test's validate-modules on every module (exit 77,
# skipped, without them).
add_test(NAME fleet.modules COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fleet/validate-modules.sh ${_kelvane_python}
                                    ${_kelvane_collection})
set_tests_properties(fleet.modules PROPERTIES SKIP_RETURN_CODE 77)
# Exit 77 (skipped): ansible-playbook or sshd is not installed.
add_test(NAME fleet.quick COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fleet/fleet-test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(fleet.quick PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 PROCESSORS 2)
