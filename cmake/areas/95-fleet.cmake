# The Ansible collection in ansible/.

# ansible-lint on the collection, and ansible-doc on each of its modules.
add_test(NAME ansible_lint_test COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fleet/lint_test.sh ${CMAKE_SOURCE_DIR}/ansible)
set_tests_properties(ansible_lint_test PROPERTIES LABELS unit)

# The rollout playbook against three sandboxed hosts over SSH.
add_test(NAME fleet_sandbox_test COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fleet/fleet_test.sh)
set_tests_properties(fleet_sandbox_test PROPERTIES LABELS sandbox
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  ENVIRONMENT "KV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KV_BUILD_DIR=${CMAKE_BINARY_DIR};KV_BUNDLE_DIR=${KV_BUNDLE_DIR}")
