#!/usr/bin/env bash
# The backup's compression against the operator's own pipeline, in one run:
# about 1 GiB of dump-like SQL goes through a pipe into a file, compressed by
# build/bench/gzip (every core) and by `gzip -6`, then is read back by each
# into a pipe, as a restore feeds mysql. Runs alternate so that a machine
# getting slower mid-run slows both; each line is the median of RUNS runs,
# wall time and the compressor's peak resident memory (/usr/bin/time -v).
#
#   bench/gzip.sh [BYTES]        RUNS=5 BIN=build/bench/gzip by default
set -euo pipefail

BIN=$(realpath "${BIN:-build/bench/gzip}")
BYTES=${1:-1073741824}
RUNS=${RUNS:-5}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

"$BIN" generate "$BYTES" >"$WORK/dump.sql"

# run NAME SHELL-LINE: the line's timed command writes its figures to $T.
run() {
  T="$WORK/time" sh -c "$2"
  awk '/Elapsed \(wall clock\)/ {n = split($NF, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; w = s}
       /Maximum resident set size/ {m = $NF}
       END {printf "%s %.1f\n", w, m / 1024}' "$WORK/time" >>"$WORK/$1"
}

median() { sort -n -k"$2" "$WORK/$1" | awk -v k="$2" '{v[NR] = $k} END {print v[int((NR + 1) / 2)]}'; }

for ((i = 0; i < RUNS; i++)); do
  run ours-c "cat '$WORK/dump.sql' | /usr/bin/time -v -o \"\$T\" '$BIN' compress >'$WORK/k.gz' 2>/dev/null"
  run gzip-c "cat '$WORK/dump.sql' | /usr/bin/time -v -o \"\$T\" gzip -6 >'$WORK/g.gz'"
done
gzip -t "$WORK/k.gz"
for ((i = 0; i < RUNS; i++)); do
  run ours-d "/usr/bin/time -v -o \"\$T\" '$BIN' decompress <'$WORK/g.gz' 2>/dev/null | cat >/dev/null"
  run gzip-d "/usr/bin/time -v -o \"\$T\" gzip -dc <'$WORK/g.gz' | cat >/dev/null"
done
cmp <("$BIN" decompress <"$WORK/k.gz" 2>/dev/null) "$WORK/dump.sql"

size() { stat -c %s "$WORK/$1"; }
report() {
  local ours=$(median "$2" 1) theirs=$(median "$3" 1)
  printf '%-10s ours %7.2f s %6.1f MiB   gzip %7.2f s %6.1f MiB   time ratio %.2f\n' "$1" "$ours" \
    "$(median "$2" 2)" "$theirs" "$(median "$3" 2)" "$(echo "$ours / $theirs" | bc -l)"
}
echo "input $(size dump.sql) bytes; ours $(size k.gz) bytes, gzip -6 $(size g.gz) bytes; $(nproc) cores; median of $RUNS"
report compress ours-c gzip-c
report decompress ours-d gzip-d
