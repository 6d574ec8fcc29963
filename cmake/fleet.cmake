# The Ansible collection (integrations/ansible): the unit tests of its shared
# logic, and the fleet test, which runs the example playbook over SSH on a
# fleet of hosts made on this machine (tests/fleet/fleet-test.sh).
if(WIN32 OR NOT KELVANE_TESTS)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "fleet tests left out: they need python3")
  return()
endif()
set(_kelvane_collection ${CMAKE_SOURCE_DIR}/integrations/ansible/ansible_collections/kelvane/patching)
add_test(NAME fleet.unit
         COMMAND ${Python3_EXECUTABLE} -m unittest discover -s ${_kelvane_collection}/tests/unit/plugins/module_utils)
# The playbook takes patches off with kelvane-remove: without it there is no
# fleet to test. Exit 77 (skipped): ansible-playbook or sshd is not installed.
if(TARGET kelvane-remove)
  add_test(NAME fleet.quick COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fleet/fleet-test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(fleet.quick PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 PROCESSORS 2)
else()
  message(STATUS "fleet.quick left out: it needs the kelvane-remove target")
endif()
