#!/usr/bin/env bash
# What an operator's users see during `korvanta app deploy`, inside the test
# sandbox (tests/sandbox/run.sh; the script re-runs itself there), with the
# bundle's engine, docker-compose and registry and a small application built
# from the bundle's busybox image (httpd on a fixed host port, a health check
# every second):
#
#   unavailability: an HTTP probe at 10 per second against the application
#     while a new release is deployed; the longest run of failed probes.
#   rollback: a release whose health check never passes, with a gate of
#     GATE s; the time from the gate giving up (the tool's log line) to the
#     command's end, with the previous release healthy again.
#
# Each ROUNDS times (default 3). Needs build/korvanta and build/bundle. Root.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
case $build in /*) ;; *) build=$top/$build ;; esac
if [ -z "${KV_SANDBOX_ID:-}" ]; then
  exec env BUILD="$build" ROUNDS="${ROUNDS:-3}" GATE="${GATE:-10}" KV_SOURCE_DIR="$top" KV_BUILD_DIR="$build" \
    KV_BUNDLE_DIR="${KV_BUNDLE_DIR:-$build/bundle}" bash "$top/tests/sandbox/run.sh" bash "$top/bench/deploy.sh"
fi
bundle=${KV_BUNDLE_DIR:-$build/bundle}/x86_64
rounds=${ROUNDS:-3}
gate=${GATE:-10}
port=18080

work=$(mktemp -d /tmp/kv-bench-deploy.XXXXXX)
mkdir -p "$work/bin" "$work/app/app/www" "$work/app/configs" "$work/registry"
tar -xzf "$bundle/docker-28.0.0.tgz" -C "$work/bin" --strip-components=1
cp "$bundle/docker-compose" "$bundle/registry" "$work/bin/"
export PATH=$work/bin:$PATH
dockerd --data-root "$work/docker" --exec-root "$work/exec" --pidfile "$work/dockerd.pid" \
  --exec-opt native.cgroupdriver=cgroupfs >"$work/dockerd.log" 2>&1 &
printf 'version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: %s\nhttp:\n  addr: 127.0.0.1:5000\n' \
  "$work/registry" >"$work/registry.yml"
registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
until docker version >/dev/null 2>&1; do sleep 0.1; done
until curl -fs http://127.0.0.1:5000/v2/ >/dev/null; do sleep 0.1; done
docker load -i "$bundle/images/node-amd64#20-alpine" >/dev/null
docker tag node-amd64:20-alpine 127.0.0.1:5000/kv-web:1
docker push -q 127.0.0.1:5000/kv-web:1 >/dev/null

cd "$work/app"
cp "$build/korvanta" .
printf 'log:\n    format: json\nregistry:\n    port: 5000\napp:\n    health_timeout: %s\n    health_url: http://127.0.0.1:%s/health\n' \
  "$gate" "$port" >configs/config.yaml
cat >docker-compose.yml <<EOF
services:
  app:
    build: ./app
    image: 127.0.0.1:5000/kv-bench-app:latest
    ports:
      - "$port:8080"
    healthcheck:
      test: ["CMD", "wget", "-qO-", "http://127.0.0.1:8080/health"]
      interval: 1s
      retries: 100
  web:
    image: 127.0.0.1:5000/kv-web:1
    command: ["sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1 & wait \$\$!; done"]
EOF
release() { # VERSION HEALTHY
  echo "$1" >app/www/version
  rm -f app/www/health
  [ "$2" = yes ] && echo ok >app/www/health
  printf 'FROM node-amd64:20-alpine\nCOPY www /www\nCMD ["httpd", "-f", "-p", "8080", "-h", "/www"]\n' >app/Dockerfile
}


release v0 yes
./korvanta --progress quiet app deploy >/dev/null
: >"$work/results"
for round in $(seq "$rounds"); do
  release "v$round" yes
  touch "$work/probing"
  python3 "$top/bench/probe.py" "$work/probing" "http://127.0.0.1:$port/version" >"$work/gap" &
  probe=$!
  start=$(date +%s.%N)
  ./korvanta --progress quiet app deploy >/dev/null
  end=$(date +%s.%N)
  rm "$work/probing"
  wait "$probe"
  echo "bench: deploy round $round: $(echo "$end - $start" | bc) s, longest unavailability $(cat "$work/gap") s"
  echo "gap $(cat "$work/gap")" >>"$work/results"

  release "bad$round" no
  ./korvanta --progress quiet app deploy >/dev/null 2>&1 && echo "bench: the bad release passed?" >&2
  end=$(date +%s.%N)
  # The gate's end, from the tool's log: the line's UTC time.
  failed=$(grep '"Release failed its health gate"' logs/korvanta.log | tail -n 1 | python3 -c '
import datetime, json, sys
line = sys.stdin.read()
print(datetime.datetime.fromisoformat(json.loads(line)["time"]).timestamp())')
  answer=$(curl -fs "http://127.0.0.1:$port/version" || echo none)
  echo "bench: rollback round $round: $(echo "$end - $failed" | bc) s after the gate gave up, answering $answer"
  echo "rollback $(echo "$end - $failed" | bc)" >>"$work/results"
done
python3 - "$work/results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
gaps = [float(v) for k, v in rows if k == "gap"]
backs = [float(v) for k, v in rows if k == "rollback"]
print(f"bench: unavailability during deploy: median {statistics.median(gaps):.2f} s, worst {max(gaps):.2f} s (bar: 5)")
print(f"bench: rollback beyond the gate: median {statistics.median(backs):.2f} s, worst {max(backs):.2f} s (bar: 30)")
PY
kill "$(cat "$work/dockerd.pid")" 2>/dev/null || true
