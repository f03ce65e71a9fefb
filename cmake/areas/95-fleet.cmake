# The Ansible collection in ansible/.
#
# ansible-lint on a copy laid out as a collection path
# (ansible_collections/korvanta/fleet), so the linter resolves the
# collection's own modules and role and writes its cache outside the checkout.
add_test(NAME ansible_lint_test
  COMMAND bash -c "set -e; t=\"$(mktemp -d)\"; trap 'rm -rf \"$t\"' EXIT; mkdir -p \"$t/ansible_collections/korvanta\"; cp -r \"$1\" \"$t/ansible_collections/korvanta/fleet\"; cd \"$t/ansible_collections/korvanta/fleet\"; HOME=\"$t\" ANSIBLE_COLLECTIONS_PATH=\"$t\" NO_COLOR=1 ansible-lint --offline --strict"
    _ ${CMAKE_SOURCE_DIR}/ansible)
set_tests_properties(ansible_lint_test PROPERTIES LABELS unit)

# The rollout playbook against three sandboxed hosts over SSH.
add_test(NAME fleet_sandbox_test COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fleet/fleet_test.sh)
set_tests_properties(fleet_sandbox_test PROPERTIES LABELS sandbox
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  ENVIRONMENT "KV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KV_BUILD_DIR=${CMAKE_BINARY_DIR};KV_BUNDLE_DIR=${KV_BUNDLE_DIR}")
