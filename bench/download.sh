#!/usr/bin/env bash
# Compares the project's downloader (build/bench/fetch) with curl on one
# connection and aria2c with the same connection count and chunk size, all
# fetching one large file from a local nginx that throttles every connection,
# each with the MD5 check of the result included in its time.
#
#   bench/download.sh            256 MiB at 8 MiB/s per connection
#   SIZE_MIB=64 RATE=4m bench/download.sh
#
# Prints one line per run (wall time, throughput, peak resident memory) and
# the ratios against the targets, then runs bench/resume.sh. Runs as any user; binds a free port on
# 127.0.0.1 and leaves nothing behind.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
fetch=$build/bench/fetch
size_mib=${SIZE_MIB:-256}
small_mib=${SMALL_MIB:-64}
rate=${RATE:-8m}
workers=5
chunk=5242880

for tool in nginx curl aria2c python3 md5sum; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "bench: $tool is missing" >&2; exit 1; }
done
[ -x "$fetch" ] || { echo "bench: $fetch is missing; build the bench_fetch target first" >&2; exit 1; }

. "$top/bench/serve.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-bench.XXXXXX")
cleanup() {
  serve_stop
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/out" "$work/tmp"
echo "bench: writing ${size_mib} MiB and ${small_mib} MiB test files..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/big.bin"
head -c "$((small_mib * 1024 * 1024))" /dev/urandom >"$work/www/small.bin"
md5_big=$(md5sum "$work/www/big.bin" | cut -d' ' -f1)
md5_small=$(md5sum "$work/www/small.bin" | cut -d' ' -f1)
serve_start "$work" "$rate"

url="http://127.0.0.1:$port/big.bin"
small_url="http://127.0.0.1:$port/small.bin"

# shellcheck source=bench/measure.sh
. "$top/bench/measure.sh"

results=$work/results.tsv
: >"$results"
run() {
  local line
  line=$(measure "$@")
  echo "$line" >>"$results"
  if [ "$(echo "$line" | cut -f4)" != 0 ]; then
    echo "bench: $1 failed (exit $(echo "$line" | cut -f4))" >&2
  fi
}

echo "bench: nginx on 127.0.0.1:$port, $rate per connection; curl takes a while..."
run curl sh -c "curl -sS -o '$work/out/curl.bin' '$url' && echo '$md5_big  $work/out/curl.bin' | md5sum -c --quiet"
rm -f "$work/out/curl.bin"
run aria2c aria2c -q -x5 -s5 -k5M --checksum=md5="$md5_big" --allow-overwrite=true \
  --auto-file-renaming=false -d "$work/out" -o aria2c.bin "$url"
rm -f "$work/out/aria2c.bin"
run fetch sh -c "TMPDIR='$work/tmp' '$fetch' '$url' '$work/out/fetch.bin' --workers $workers --chunk-size $chunk --md5 $md5_big >'$work/fetch.log'"
rm -f "$work/out/fetch.bin"
run fetch-small sh -c "TMPDIR='$work/tmp' '$fetch' '$small_url' '$work/out/small.bin' --workers $workers --chunk-size $chunk --md5 $md5_small >'$work/fetch-small.log'"

python3 - "$results" "$size_mib" "$small_mib" <<'EOF'
import sys
rows = {}
for line in open(sys.argv[1]):
    name, wall, rss, code = line.rstrip("\n").split("\t")
    rows[name] = (float(wall), int(rss), int(code))
size, small = int(sys.argv[2]), int(sys.argv[3])
print()
print(f"{'tool':<28}{'wall (s)':>10}{'MiB/s':>10}{'peak RSS (MiB)':>16}{'exit':>6}")
labels = {"curl": f"curl (1 connection)", "aria2c": "aria2c -x5 -s5 -k5M",
          "fetch": "fetch --workers 5 (5 MiB)", "fetch-small": f"fetch, {small} MiB file"}
for name in ("curl", "aria2c", "fetch", "fetch-small"):
    wall, rss, code = rows[name]
    mib = small if name == "fetch-small" else size
    print(f"{labels[name]:<28}{wall:>10.2f}{mib / wall:>10.1f}{rss / 1024:>16.1f}{code:>6}")
fetch, aria, curl = rows["fetch"][0], rows["aria2c"][0], rows["curl"][0]
print()
print(f"fetch / aria2c = {fetch / aria:.3f}  (target <= 0.85): {'ok' if fetch <= 0.85 * aria else 'MISSED'}")
print(f"fetch / curl   = {fetch / curl:.3f}  (target <= 0.23): {'ok' if fetch <= 0.23 * curl else 'MISSED'}")
peak, peak_small = rows["fetch"][1] / 1024, rows["fetch-small"][1] / 1024
print(f"fetch peak RSS = {peak:.1f} MiB for {size} MiB, {peak_small:.1f} MiB for {small} MiB"
      f"  (target < 32 MiB, flat): {'ok' if peak < 32 and peak <= peak_small + 2 else 'MISSED'}")
EOF

# What a kill costs: the resumed download, on a server set up the same way.
echo
bash "$top/bench/resume.sh"
