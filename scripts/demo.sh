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
# uninstall, showing each screen. It stops at the first step that fails and
# names it; otherwise it ends with a one-line verdict.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KV_BUILD_DIR:-$root/build}"
bundle="${KV_BUNDLE_DIR:-$build/bundle}"

bold() { printf '\n\033[1;36m$ %s\033[0m\n' "$*"; }

inside() {
  cd "$1"
  # The first step that fails ends the demo: what follows it would only fail
  # in its wake and bury the cause.
  failed() {
    printf '\n\033[1;31mDemo failed at: %s\033[0m\n' "$1"
    exit 1
  }
  run() {
    bold "korvanta $*"
    local rc=0
    ./korvanta "$@" || rc=$?
    if ((rc != 0)); then
      printf '\033[31m(exit status %s)\033[0m\n' "$rc"
      failed "korvanta $*"
    fi
  }

  run install --offline
  run app create

  # The operator's application: a project folder and one SQL file.
  cp -r "$root/tests/fixtures/demo/project-demo" "$root/tests/fixtures/demo/demo.sql" app/ ||
    failed "copying the demo's project and SQL file into app/"

  run app init
  run app build
  run app start
  bold "waiting for the mysql service to report healthy"
  local i health=""
  for ((i = 0; i < 60; i++)); do
    health="$(docker inspect -f '{{.State.Health.Status}}' "$(docker-compose ps -q mysql 2>/dev/null)" 2>/dev/null)" || true
    [[ "$health" == healthy ]] && break
    sleep 1
  done
  [[ "$health" == healthy ]] || failed "the mysql service did not report healthy within 60 seconds (${health:-no status})"
  run app ps
  bold "curl http://127.0.0.1:8000/ (the application)"
  curl -fsS --max-time 5 http://127.0.0.1:8000/ || failed "the application does not answer"
  run app reload
  bold "korvanta app compose exec mysql ... SELECT * FROM greetings (the loaded rows)"
  local rows
  rows="$(./korvanta app compose exec mysql sh -c \
    'mariadb -uroot -p"$MYSQL_ROOT_PASSWORD" -e "SELECT * FROM greetings" "$MYSQL_DATABASE"' 2>&1)" || true
  printf '%s\n' "$rows"
  grep -q 'hello; from the demo' <<<"$rows" || failed "the SQL file was not loaded"
  run report
  run app stop
  run uninstall

  printf '\n\033[1;32mDemo passed: installed, ran the application, loaded SQL, reported and uninstalled.\033[0m\n'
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
