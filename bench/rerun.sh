#!/usr/bin/env bash
# An offline install run again with nothing to do, beside the first install
# of the same bundle, inside the test sandbox (tests/sandbox/run.sh; the
# script re-runs itself there). The bundle is copied (not linked) and given a
# manifest, as operators ship it, so that the re-run takes its files as
# verified from the record of the first; its images are the test bundle's.
#
#   first:  `korvanta install --offline` on a host without the platform.
#   rerun:  the same command again, RUNS times (default 5); the median is the
#           figure (bar: 0.5 s).
#
# Prints each run and the medians. Needs build/korvanta and build/bundle. Root.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
case $build in /*) ;; *) build=$top/$build ;; esac
if [ -z "${KV_SANDBOX_ID:-}" ]; then
  exec env BUILD="$build" RUNS="${RUNS:-5}" KV_SOURCE_DIR="$top" KV_BUILD_DIR="$build" \
    KV_BUNDLE_DIR="${KV_BUNDLE_DIR:-$build/bundle}" bash "$top/tests/sandbox/run.sh" bash "$top/bench/rerun.sh"
fi
# shellcheck source=bench/measure.sh
. "$top/bench/measure.sh"
bundle=${KV_BUNDLE_DIR:-$build/bundle}/x86_64
runs=${RUNS:-5}

work=$(mktemp -d /tmp/kv-bench-rerun.XXXXXX)
results="$work/results"
cd "$work"
cp "$build/korvanta" .
mkdir x86_64
for f in docker-28.0.0.tgz docker-compose registry jq images; do cp -r "$bundle/$f" x86_64/; done
./korvanta --progress quiet bundle manifest . >/dev/null
# Past the window in which a file's times cannot show a second write, so that
# the first install records every file as verified.
sleep 2.5

run first sh -c "./korvanta --progress quiet install --offline >/dev/null 2>&1"
for ((i = 0; i < runs; i++)); do run rerun sh -c "./korvanta --progress quiet install --offline >/dev/null 2>&1"; done
median() { grep "^$1	" "$results" | cut -f2 | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "bench: first install $(median first) s; install again with nothing to do $(median rerun) s (median of $runs; bar: 0.5 s)"
./korvanta --progress quiet uninstall --yes >/dev/null || true
