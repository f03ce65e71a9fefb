#!/usr/bin/env bash
# Verifying a signed bundle against `sha256sum -c SHA256SUMS` on the same
# files, in one run: a 730 MiB bundle of the usual shape (an engine archive,
# three programs, four image archives) is written once, its manifest made
# and signed, then `korvanta bundle verify` (signature and every file,
# hashed on two threads where there are two cores) and `sha256sum -c`
# alternate so that a machine getting slower mid-run slows both. Both read
# from the page cache after the first run. Prints the median of RUNS runs of
# each and their ratio. Needs no root: it changes nothing outside its folder.
#
#   bench/bundle_verify.sh [MIB]        RUNS=5 BIN=build/korvanta by default
set -euo pipefail

BIN=$(realpath "${BIN:-build/korvanta}")
MIB=${1:-730}
RUNS=${RUNS:-5}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# shellcheck source=bench/measure.sh
. "$(dirname "$0")/measure.sh"
results="$WORK/results"

A="$WORK/bundle/x86_64"
mkdir -p "$A/images"
engine=$((MIB * 10 / 73))      # 100 of 730 MiB
programs=$((MIB * 60 / 730))   # 60 of 730 MiB, three files
images=$(((MIB - engine - programs) / 4))
head -c $((engine << 20)) /dev/urandom >"$A/docker-28.0.0.tgz"
for p in docker-compose registry jq; do head -c $(((programs << 20) / 3)) /dev/urandom >"$A/$p"; done
for i in app mysql nginx redis; do head -c $((images << 20)) /dev/urandom >"$A/images/$i#1.0"; done
cd "$WORK"
"$BIN" bundle keygen --out key >/dev/null
"$BIN" bundle manifest bundle >/dev/null
"$BIN" bundle sign --key key bundle >/dev/null
echo "bench: bundle of $(du -sm "$A" | cut -f1) MiB in $(find "$A" -type f | wc -l) files, $(nproc) cores"

for ((i = 0; i < RUNS; i++)); do
  run korvanta-verify sh -c "'$BIN' bundle verify --key key.pub bundle >/dev/null"
  run sha256sum-c sh -c "cd '$A' && sha256sum -c --quiet SHA256SUMS"
done
median() { grep "^$1	" "$results" | cut -f2 | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ours=$(median korvanta-verify)
theirs=$(median sha256sum-c)
echo "bench: korvanta bundle verify ${ours} s, sha256sum -c ${theirs} s (median of $RUNS): $(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')x (bar: 1.2x)"
