#!/usr/bin/env bash
# Start-up cost of the static executable beside the dynamic build of the same
# source, in one run: `korvanta app stop` in a folder without
# docker-compose.yml (it reads the configuration, builds the log context and
# the manager, finds no application and fails), against `true`.
#
#   bench/startup.sh            30 runs of each, interleaved
#   RUNS=100 bench/startup.sh
#
# The dynamic build (-DKV_STATIC=OFF, Debian's shared libraries) is made in
# build-dynamic/ when missing. Prints the median wall time of each and the
# cost over `true`; the bar is 5 ms over `true` for the static executable.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
static_exe=${BUILD:-$top/build}/korvanta
dynamic_build=${DYNAMIC_BUILD:-$top/build-dynamic}
runs=${RUNS:-30}

[ -x "$static_exe" ] || { echo "bench: $static_exe is missing; run make first" >&2; exit 1; }
if [ ! -x "$dynamic_build/korvanta" ]; then
  cmake -S "$top" -B "$dynamic_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_STATIC=OFF >/dev/null
  cmake --build "$dynamic_build" -j"${JOBS:-2}" --target korvanta >/dev/null
fi
# `app stop` is a command that changes the host: it takes the host lock and
# writes the audit log. It runs in the sandbox, never on this machine.
if [ ! -e /usr/lib/kv-sandbox/marker ]; then
  KV_SANDBOX_BINDS="$dynamic_build${KV_SANDBOX_BINDS:+:$KV_SANDBOX_BINDS}" \
    exec bash "$top/tests/sandbox/run.sh" env BUILD="${BUILD:-$top/build}" DYNAMIC_BUILD="$dynamic_build" \
    RUNS="$runs" bash "$top/bench/startup.sh"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kv-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The first run writes the default configuration; the timed runs read it.
(cd "$work" && "$static_exe" >/dev/null)

python3 - "$work" "$runs" "$static_exe" "$dynamic_build/korvanta" <<'EOF'
import statistics, subprocess, sys, time

work, runs, static_exe, dynamic_exe = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
commands = {
    "true": ["true"],
    "static": [static_exe, "app", "stop"],
    "dynamic": [dynamic_exe, "app", "stop"],
}
times = {name: [] for name in commands}
for _ in range(runs):
    for name, argv in commands.items():
        start = time.perf_counter()
        subprocess.run(argv, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[name].append(time.perf_counter() - start)
base = statistics.median(times["true"])
for name in commands:
    median = statistics.median(times[name])
    print(f"startup {name:8s} median {median * 1000:7.2f} ms over {runs} runs"
          + ("" if name == "true" else f", {(median - base) * 1000:6.2f} ms over true"))
static_over = (statistics.median(times["static"]) - base) * 1000
print(f"startup static over true {static_over:.2f} ms (bar: 5 ms): {'ok' if static_over <= 5 else 'OVER'}")
EOF
