#!/usr/bin/env bash
# Backups against the plain pipeline an operator would write, in one run,
# inside the test sandbox (tests/sandbox/run.sh; the script re-runs itself
# there), on a database of about SIZE_MB MiB of generated rows (default 1024)
# in the bundle's mysql image, run by the bundle's engine:
#
#   create:  docker exec … mysqldump --single-transaction … | gzip > file
#            against `korvanta backup create`
#   restore: gunzip < file | docker exec -i … mysql
#            against `korvanta backup restore latest --yes`, which also takes
#            its safety backup first (a whole create) and drops the databases
#
# Each ROUNDS times (default 2), alternating; prints wall time and the peak
# resident memory of the command and what it waited for, then the ratios and
# the tool's own peak.
# Needs build/korvanta and build/bundle (scripts/make-bundle.sh). Run as root.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
case $build in /*) ;; *) build=$top/$build ;; esac
if [ -z "${KV_SANDBOX_ID:-}" ]; then
  exec env BUILD="$build" SIZE_MB="${SIZE_MB:-1024}" ROUNDS="${ROUNDS:-2}" KV_SOURCE_DIR="$top" \
    KV_BUILD_DIR="$build" KV_BUNDLE_DIR="${KV_BUNDLE_DIR:-$build/bundle}" \
    bash "$top/tests/sandbox/run.sh" bash "$top/bench/backup.sh"
fi
bundle=${KV_BUNDLE_DIR:-$build/bundle}/x86_64
size_mb=${SIZE_MB:-1024}
rounds=${ROUNDS:-2}
password=bench-Root-pw4

work=$(mktemp -d /tmp/kv-bench-backup.XXXXXX)
results=$work/results.tsv
: >"$results"
# shellcheck source=bench/measure.sh
. "$top/bench/measure.sh"

# The engine and docker-compose of the bundle.
mkdir -p "$work/bin" "$work/app"
tar -xzf "$bundle/docker-28.0.0.tgz" -C "$work/bin" --strip-components=1
cp "$bundle/docker-compose" "$work/bin/"
export PATH=$work/bin:$PATH
dockerd --data-root "$work/docker" --exec-root "$work/exec" --pidfile "$work/dockerd.pid" \
  --exec-opt native.cgroupdriver=cgroupfs >"$work/dockerd.log" 2>&1 &
trap 'kill "$(cat "$work/dockerd.pid" 2>/dev/null)" 2>/dev/null || true' EXIT
until docker version >/dev/null 2>&1; do sleep 0.1; done
image=$(docker load -i "$bundle/images/mysql#8.0.37" | sed -n 's/^Loaded image: //p')

cd "$work/app"
cp "$build/korvanta" .
cat >docker-compose.yml <<EOF
services:
  mysql:
    image: $image
    environment:
      MYSQL_ROOT_PASSWORD: "$password"
      MYSQL_DATABASE: shop
EOF
docker-compose up -d mysql >/dev/null 2>&1
container=$(docker-compose ps -q mysql)
export MYSQL_PWD=$password
sql() { docker exec -i -e MYSQL_PWD "$container" mariadb -uroot -N "$@"; }
until sql -e 'SELECT 1' >/dev/null 2>&1; do sleep 0.5; done

# Rows of about 90 bytes of dump each in three tables, a million at a time.
rows=$((size_mb * 1024 * 1024 / 90))
echo "bench: generating $rows rows (about $size_mb MiB of dump)..."
sql -e "CREATE TABLE shop.d (d INT); INSERT INTO shop.d VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9);"
for t in orders items events; do
  sql -e "CREATE TABLE shop.$t (id BIGINT PRIMARY KEY, name VARCHAR(80), note VARCHAR(120), n BIGINT)"
done
done_rows=0
batch=0
while [ "$done_rows" -lt "$rows" ]; do
  t=$(echo orders items events | cut -d' ' -f$((batch % 3 + 1)))
  sql -e "INSERT INTO shop.$t SELECT $done_rows + a.d + b.d*10 + c.d*100 + d.d*1000 + e.d*10000 + f.d*100000,
    CONCAT('customer ', a.d*7 + f.d, ' (', c.d, ') it''s'), MD5(CONCAT(a.d, b.d, c.d, d.d, e.d, f.d)),
    FLOOR(RAND() * 1000000000) FROM shop.d a, shop.d b, shop.d c, shop.d d, shop.d e, shop.d f"
  done_rows=$((done_rows + 1000000))
  batch=$((batch + 1))
done

# The tool's own peak (VmHWM), apart from the docker client it waits for:
# polled while it runs and written to the file named first.
cat >"$work/own_peak.sh" <<'SH'
out=$1; shift
"$@" & pid=$! peak=0
while kill -0 "$pid" 2>/dev/null; do
  v=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null) && [ -n "$v" ] && peak=$v
  sleep 0.05
done
wait "$pid"; rc=$?
echo "$peak" >>"$out"
exit $rc
SH

dump="mysqldump -uroot --single-transaction --routines --triggers --events --hex-blob --databases shop"
for round in $(seq "$rounds"); do
  run create-pipeline sh -c "docker exec -e MYSQL_PWD $container $dump | gzip > '$work/pipeline.sql.gz'"
  run create-korvanta sh -c "bash '$work/own_peak.sh' '$work/own.kib' ./korvanta --progress quiet backup create >'$work/create.log' 2>&1"
  run restore-pipeline sh -c "gunzip < '$work/pipeline.sql.gz' | docker exec -i -e MYSQL_PWD $container mysql -uroot"
  run restore-korvanta sh -c "bash '$work/own_peak.sh' '$work/own.kib' ./korvanta --progress quiet backup restore latest --yes >'$work/restore.log' 2>&1"
done
ls -l backups >&2
# The restore's own load, apart from its safety backup: from the tool's log.
grep -E '"(Restoring backup|Backup restored)"' logs/korvanta.log | tail -n 2 >&2 || true
echo "bench: dump $(gunzip -c "$work/pipeline.sql.gz" | wc -c) bytes, compressed by gzip $(stat -c %s "$work/pipeline.sql.gz"), by korvanta $(stat -c %s "$(ls -t backups/*.sql.gz | head -1)")"

python3 - "$results" "$work/own.kib" <<'PY'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
wall, rss = {}, {}
for name, w, r, _ in rows:
    wall.setdefault(name, []).append(float(w))
    rss.setdefault(name, []).append(int(r))
for name in wall:
    print(f"bench: {name:18s} median {statistics.median(wall[name]):8.2f} s, peak {max(rss[name]) / 1024:7.1f} MiB")
for op in ("create", "restore"):
    ratio = statistics.median(wall[f"{op}-korvanta"]) / statistics.median(wall[f"{op}-pipeline"])
    print(f"bench: {op} korvanta / pipeline = {ratio:.2f} (bar: 1.0)")
own = [int(l) for l in open(sys.argv[2]) if l.strip()]
print(f"bench: peak of korvanta itself {max(own) / 1024:.1f} MiB (bar: 64); with the docker client it waits for "
      f"{max(max(rss['create-korvanta']), max(rss['restore-korvanta'])) / 1024:.1f} MiB")
PY
