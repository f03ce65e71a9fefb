#!/usr/bin/env bash
# What a kill costs: build/bench/fetch downloads a large file from a local
# nginx that throttles every connection, is killed with SIGKILL at about half
# of it (so that chunks are cut off part-way), then runs again to the end.
# The bytes nginx sends the second run, less those that were missing, are
# the bytes sent again; the bar is at most one chunk's worth.
#
#   bench/resume.sh                 256 MiB at 8 MiB/s per connection
#   SIZE_MIB=64 RATE=4m bench/resume.sh
#
# Prints one line with the measurement. Runs as any user; binds a free port
# on 127.0.0.1 and leaves nothing behind.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
fetch=$build/bench/fetch
size_mib=${SIZE_MIB:-256}
rate=${RATE:-8m}
workers=5
chunk=5242880

for tool in nginx curl python3 md5sum; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "bench: $tool is missing" >&2; exit 1; }
done
[ -x "$fetch" ] || { echo "bench: $fetch is missing; build the bench_fetch target first" >&2; exit 1; }

. "$top/bench/serve.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-bench.XXXXXX")
fetch_pid=
cleanup() {
  if [ -n "$fetch_pid" ]; then kill -9 "$fetch_pid" 2>/dev/null || true; wait "$fetch_pid" 2>/dev/null || true; fi
  serve_stop
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/out" "$work/tmp"
size=$((size_mib * 1024 * 1024))
echo "bench: writing a ${size_mib} MiB test file..."
head -c "$size" /dev/urandom >"$work/www/big.bin"
md5=$(md5sum "$work/www/big.bin" | cut -d' ' -f1)
serve_start "$work" "$rate"
url="http://127.0.0.1:$port/big.bin"
downloads=$work/tmp/korvanta-downloads

# held: bytes of the file in the work folder, in whole parts and in the kept
# beginnings of chunks cut off; cut_off: how many of those there are.
parts='.*/[0-9a-f]{32}\.part[0-9]+'
held() {
  find "$downloads" -maxdepth 1 -regextype posix-extended -regex "$parts(\.partial)?" -printf '%s\n' 2>/dev/null |
    awk '{ n += $1 } END { print n + 0 }'
}
cut_off() {
  find "$downloads" -maxdepth 1 -regextype posix-extended -regex "$parts\.partial" -size +0 | wc -l
}

fetch_args=("$url" "$work/out/big.bin" --workers "$workers" --chunk-size "$chunk" --md5 "$md5")

echo "bench: nginx on 127.0.0.1:$port, $rate per connection; killing fetch at half-way..."
# Started directly (not in a function's subshell), so the kill reaches fetch.
TMPDIR="$work/tmp" "$fetch" "${fetch_args[@]}" >"$work/fetch-killed.log" 2>&1 &
fetch_pid=$!
while [ "$(held)" -lt "$((size / 2))" ]; do
  kill -0 "$fetch_pid" 2>/dev/null || { echo "bench: fetch ended before half-way" >&2; exit 1; }
  sleep 0.02
done
kill -9 "$fetch_pid"
wait "$fetch_pid" 2>/dev/null || true
fetch_pid=
kept=$(held)
cut=$(cut_off)

# A fresh log for the second run: the server is restarted on the same port
# (the download is known by its URL), so no late line of the killed run's
# requests lands in it.
serve_stop
mv "$work/access.log" "$work/access-killed.log"
serve_start "$work" "$rate" "$port"
if ! TMPDIR="$work/tmp" "$fetch" "${fetch_args[@]}" >"$work/fetch-resumed.log" 2>&1; then
  echo "bench: the resumed fetch failed:" >&2
  tail -5 "$work/fetch-resumed.log" >&2
  exit 1
fi

python3 - "$work/access.log" "$size" "$kept" "$cut" "$chunk" "$rate" "$workers" <<'EOF'
import sys
log, size, kept, cut, chunk, rate, workers = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6], sys.argv[7]
sent = sum(int(line) for line in open(log) if line.strip())
missing = size - kept
again = sent - missing
mib = 1024 * 1024
print(f"resume after kill -9 at {kept / mib:.1f} of {size / mib:.0f} MiB ({cut} chunks cut off part-way; "
      f"{workers} connections at {rate}, chunks of {chunk} bytes): second run was sent {sent} bytes for {missing} "
      f"missing, {again} sent again (bar <= one chunk, {chunk}): {'ok' if again <= chunk else 'MISSED'}")
EOF
