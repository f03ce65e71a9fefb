#!/usr/bin/env bash
# The collection in ansible/ as Ansible's own tools see it: ansible-lint
# (production profile, warnings as failures) and ansible-doc on every module,
# whose documentation ansible-lint does not read. Both run on a copy laid out
# as a collection path (ansible_collections/korvanta/fleet), so the
# collection's own names resolve and no cache is written into the checkout.
#
#   lint_test.sh COLLECTION_DIR
set -euo pipefail

source="${1:?usage: lint_test.sh COLLECTION_DIR}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ansible_collections/korvanta"
cp -r "$source" "$work/ansible_collections/korvanta/fleet"
export HOME="$work" ANSIBLE_COLLECTIONS_PATH="$work" NO_COLOR=1

cd "$work/ansible_collections/korvanta/fleet"
ansible-lint --offline --strict

failures=0
for module in plugins/modules/*.py; do
  name="korvanta.fleet.$(basename "$module" .py)"
  if ! out="$(ansible-doc -t module "$name" 2>&1)" || grep -q '^\(ERROR\|\[WARNING\]\)' <<<"$out"; then
    echo "FAIL: ansible-doc $name: $out" >&2
    failures=$((failures + 1))
  fi
done
((failures == 0))
