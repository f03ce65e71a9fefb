#!/usr/bin/env bash
# What an operator's users see while `korvanta install --offline` puts a new
# engine in place under a running application, inside the test sandbox
# (tests/sandbox/run.sh; the script re-runs itself there, where systemctl is
# the sandbox's stand-in that starts the unit's program), with the bundle's
# programs and a small application (busybox httpd on a fixed host port, a
# health check every second), deployed as release 1:
#
#   korvanta: the longest run of failed probes (HTTP at 10 per second) while
#     the install upgrades the engine (the same programs under the next
#     version), and the install's wall time.
#   by hand (the peer): the same engine swap as an operator does it without
#     the tool: systemctl stop docker, the archive unpacked over the
#     programs, systemctl start docker, docker-compose up -d.
#   failed: an engine whose dockerd cannot start; the install's wall time
#     until the previous engine and the application are back, and the
#     longest run of failed probes.
#
# Each ROUNDS times (default 3). Needs build/korvanta and build/bundle. Root.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
case $build in /*) ;; *) build=$top/$build ;; esac
if [ -z "${KV_SANDBOX_ID:-}" ]; then
  exec env BUILD="$build" ROUNDS="${ROUNDS:-3}" KV_SOURCE_DIR="$top" KV_BUILD_DIR="$build" \
    KV_BUNDLE_DIR="${KV_BUNDLE_DIR:-$build/bundle}" bash "$top/tests/sandbox/run.sh" bash "$top/bench/upgrade.sh"
fi
bundle=${KV_BUNDLE_DIR:-$build/bundle}/x86_64
rounds=${ROUNDS:-3}
port=18090
url=http://127.0.0.1:$port/

work=$(mktemp -d /tmp/kv-bench-upgrade.XXXXXX)
mkdir -p "$work/x86_64/images" "$work/configs"
cd "$work"
cp "$build/korvanta" .
for f in docker-compose registry jq; do ln -s "$bundle/$f" "x86_64/$f"; done
ln -s "$bundle/images/nginx-amd64#1.26-alpine" "x86_64/images/nginx-amd64#1.26-alpine"
engine() { # VERSION [ARCHIVE]
  ln -sf "${2:-$bundle/docker-28.0.0.tgz}" "x86_64/docker-$1.tgz"
  printf 'docker:\n    version: %s\napp:\n    health_timeout: 30\n    health_url: %s\n' "$1" "$url" >configs/config.yaml
}
engine 28.0.0
./korvanta --progress quiet install --offline >/dev/null
cat >docker-compose.yml <<EOF2
services:
  web:
    image: 127.0.0.1:5000/nginx-amd64:1.26-alpine
    command: ["httpd", "-f", "-p", "8080", "-h", "/var/www"]
    ports:
      - "$port:8080"
    healthcheck:
      test: ["CMD", "wget", "-qO-", "http://127.0.0.1:8080/"]
      interval: 1s
      retries: 3
EOF2
./korvanta --progress quiet app deploy >/dev/null

mkdir broken
tar -xzf "$bundle/docker-28.0.0.tgz" -C broken
printf '#!/bin/sh\necho "dockerd: broken build" >&2\nexit 1\n' >broken/docker/dockerd
tar -czf broken.tgz -C broken docker

# Runs CMD... while probing; prints "<wall s> <longest unavailability s> <exit>".
probed() {
  touch probing
  python3 "$top/bench/probe.py" probing "$url" >gap &
  local probe=$! start end status=0
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || status=$?
  end=$(date +%s.%N)
  # The last probes after the command: the application must answer again.
  sleep 1
  rm probing
  wait "$probe"
  echo "$(echo "$end - $start" | bc) $(cat gap) $status"
}

by_hand() {
  systemctl stop docker
  tar -xzf "$bundle/docker-28.0.0.tgz" -C /usr/local/bin --strip-components=1
  systemctl start docker
  docker-compose -p "$(basename "$work")" -f "releases/1/docker-compose.yml" --project-directory . up -d
}

: >results
version=0
for round in $(seq "$rounds"); do
  version=$((version + 1))
  engine "28.0.$version"
  read -r wall gap status < <(probed ./korvanta --progress quiet install --offline)
  echo "bench: upgrade round $round (28.0.$version): $wall s, longest unavailability $gap s, exit $status"
  echo "korvanta $wall $gap $status" >>results

  read -r wall gap status < <(probed by_hand)
  echo "bench: by hand round $round: $wall s, longest unavailability $gap s, exit $status"
  echo "hand $wall $gap $status" >>results

  engine "28.0.$((version + 1))" "$work/broken.tgz"
  read -r wall gap status < <(probed ./korvanta --progress quiet install --offline)
  answer=$(curl -fs -o /dev/null -w '%{http_code}' "$url" || echo none)
  echo "bench: failed upgrade round $round: $wall s, longest unavailability $gap s, exit $status, answering $answer"
  echo "failed $wall $gap $status" >>results
  rm "x86_64/docker-28.0.$((version + 1)).tgz"
done
python3 - results <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
for kind, label in (("korvanta", "engine upgrade (korvanta)"), ("hand", "engine swap by hand (peer)"),
                    ("failed", "failed engine upgrade, previous back")):
    walls = [float(r[1]) for r in rows if r[0] == kind]
    gaps = [float(r[2]) for r in rows if r[0] == kind]
    print(f"bench: {label}: wall median {statistics.median(walls):.2f} s; "
          f"unavailability median {statistics.median(gaps):.2f} s, worst {max(gaps):.2f} s")
PY
