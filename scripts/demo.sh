#!/usr/bin/env bash
# The end-to-end demo: an operator's session on a fresh server, run in the
# test sandbox (private namespaces, copy-on-write root, the test systemctl),
# so the host is left as it was.
#
#   bash scripts/demo.sh            (make demo: builds and bundles first)
#
# It copies build/korvanta and the offline bundle into a fresh working
# folder, then runs, as an operator would: install --offline, app create,
# app init, app build, app start, app ps, app reload, report, app stop and
# uninstall, showing each screen, and ends with a one-line verdict.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KV_BUILD_DIR:-$root/build}"
bundle="${KV_BUNDLE_DIR:-$build/bundle}"

bold() { printf '\n\033[1;36m$ %s\033[0m\n' "$*"; }

inside() {
  cd "$1"
  local failed=""
  run() {
    bold "korvanta $*"
    local rc=0
    ./korvanta "$@" || rc=$?
    if ((rc != 0)); then
      failed="${failed:-korvanta $*}"
      printf '\033[31m(exit status %s)\033[0m\n' "$rc"
      return 1
    fi
  }

  run install --offline || true
  run app create || true

  # The operator's application: a project folder and one SQL file.
  cp -r "$root/tests/fixtures/demo/project-demo" app/
  cp "$root/tests/fixtures/demo/demo.sql" app/

  run app init || true
  run app build || true
  run app start || true
  bold "waiting for the mysql service to report healthy"
  local i
  for ((i = 0; i < 60; i++)); do
    [[ "$(docker inspect -f '{{.State.Health.Status}}' "$(docker-compose ps -q mysql 2>/dev/null)" 2>/dev/null)" == healthy ]] && break
    sleep 1
  done
  run app ps || true
  bold "curl http://127.0.0.1:8000/ (the application)"
  curl -fsS --max-time 5 http://127.0.0.1:8000/ || failed="${failed:-the application does not answer}"
  run app reload || true
  bold "korvanta app compose exec mysql ... SELECT * FROM greetings (the loaded rows)"
  local rows
  rows="$(./korvanta app compose exec mysql sh -c \
    'mariadb -uroot -p"$MYSQL_ROOT_PASSWORD" -e "SELECT * FROM greetings" "$MYSQL_DATABASE"' 2>&1)" || true
  printf '%s\n' "$rows"
  grep -q 'hello; from the demo' <<<"$rows" || failed="${failed:-the SQL file was not loaded}"
  run report || true
  run app stop || true
  run uninstall || true

  echo
  if [[ -z "$failed" ]]; then
    printf '\033[1;32mDemo passed: installed, ran the application, loaded SQL, reported and uninstalled.\033[0m\n'
  else
    printf '\033[1;31mDemo failed at: %s\033[0m\n' "$failed"
    return 1
  fi
}

if [[ "${1:-}" == --inside ]]; then
  inside "$2"
  exit
fi

[[ -x "$build/korvanta" ]] || { echo "demo: build/korvanta is missing; run make demo" >&2; exit 1; }
[[ -d "$bundle/x86_64" ]] || { echo "demo: the offline bundle is missing; run make demo" >&2; exit 1; }

work="$(mktemp -d /var/tmp/korvanta-demo.XXXXXX)"
trap 'rm -rf "$work"' EXIT
cp "$build/korvanta" "$work/"
cp -r "$bundle/x86_64" "$work/"
cd "$work"
KV_BUILD_DIR="$build" KV_BUNDLE_DIR="$bundle" bash "$root/tests/sandbox/run.sh" bash "$root/scripts/demo.sh" --inside "$work"
