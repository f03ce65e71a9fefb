#!/usr/bin/env bash
# The image transport side by side, in one run, inside the test sandbox
# (tests/sandbox/run.sh; the script re-runs itself there):
#
#   1. the plain sequence: start the bundle's engine and registry, then
#      `docker load`, `docker tag`, `docker push` one archive after another;
#   2. `korvanta install --offline` on a bundle of the same four archives
#      (730 MiB of random layers, bench/image_fixture.py), then a second
#      install with nothing to do, and the engine's data-root size after it;
#   3. `korvanta bundle create` of those images from a registry on loopback
#      against curl fetching the same blobs and programs one after another.
#
# Prints one line per measurement (wall time, peak resident memory of the
# process and the children it waited for) and the ratios against the bars.
# Needs build/korvanta, build/bench/load, build/bundle (scripts/make-bundle.sh), nginx, curl
# and python3. Run as root. BUILD=build-reg bench/images.sh for another
# build folder.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
case $build in /*) ;; *) build=$top/$build ;; esac
if [ -z "${KV_SANDBOX_ID:-}" ]; then
  exec env BUILD="$build" KV_SOURCE_DIR="$top" KV_BUILD_DIR="$build" \
    KV_BUNDLE_DIR="${KV_BUNDLE_DIR:-$build/bundle}" bash "$top/tests/sandbox/run.sh" bash "$top/bench/images.sh"
fi
bundle=${KV_BUNDLE_DIR:-$build/bundle}/x86_64
korvanta=$build/korvanta
fixture=$top/bench/image_fixture.py
specs=(img-a#1 img-b#1 img-c#1 img-d#1)
programs=(docker-28.0.0.tgz docker-compose registry jq)

work=$(mktemp -d /tmp/kv-bench-images.XXXXXX)
results=$work/results.tsv
: >"$results"

# shellcheck source=bench/measure.sh
. "$top/bench/measure.sh"
wait_http() {
  for _ in $(seq 300); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}
registry_config() {  # FOLDER PORT
  printf 'version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: %s\nhttp:\n  addr: 127.0.0.1:%s\n' \
    "$1" "$2"
}

echo "bench: writing four archives of random layers (730 MiB)..."
mkdir -p "$work/offline/x86_64/images"
python3 "$fixture" make "$work/offline/x86_64/images"
for p in "${programs[@]}"; do cp "$bundle/$p" "$work/offline/x86_64/"; done

# 1. The plain sequence, with an engine and a registry (port 5001) of its own.
plain=$work/plain
mkdir -p "$plain/bin" "$plain/registry"
tar -xzf "$bundle/docker-28.0.0.tgz" -C "$plain/bin" --strip-components=1
cp "$bundle/registry" "$plain/bin/"
registry_config "$plain/registry" 5001 >"$plain/registry.yml"
cat >"$plain/sequence.sh" <<SEQ
set -e
export PATH=$plain/bin:\$PATH DOCKER_HOST=unix://$plain/docker.sock
dockerd --data-root $plain/docker --exec-root $plain/exec --pidfile $plain/dockerd.pid \\
  --host unix://$plain/docker.sock --exec-opt native.cgroupdriver=cgroupfs \\
  --insecure-registry 127.0.0.1:5001 >$plain/dockerd.log 2>&1 &
registry serve $plain/registry.yml >$plain/registry.log 2>&1 &
echo \$! >$plain/registry.pid
until docker version >/dev/null 2>&1; do sleep 0.05; done
until curl -s -o /dev/null http://127.0.0.1:5001/v2/; do sleep 0.05; done
for spec in ${specs[*]}; do
  name=\${spec%%#*} tag=\${spec#*#}
  docker load -i "$work/offline/x86_64/images/\$spec" >/dev/null
  docker tag "\$name:\$tag" "127.0.0.1:5001/\$name:\$tag"
  docker push "127.0.0.1:5001/\$name:\$tag" >/dev/null
done
SEQ
run plain-sequence bash "$plain/sequence.sh"
plain_root=$(du -sb "$plain/docker" | cut -f1)
kill "$(cat "$plain/dockerd.pid")" "$(cat "$plain/registry.pid")" 2>/dev/null || true

# 2. The offline install, twice.
cp "$korvanta" "$work/offline/"
run install-offline sh -c "cd '$work/offline' && ./korvanta --progress quiet install --offline >'$work/install1.log' 2>&1"
install_root=$(du -sb /data/docker 2>/dev/null | cut -f1)
run install-again sh -c "cd '$work/offline' && ./korvanta --progress quiet install --offline >'$work/install2.log' 2>&1"
# The direct load alone: into an empty registry (port 5003), then again.
mkdir -p "$work/direct"
registry_config "$work/direct" 5003 >"$work/direct.yml"
"$plain/bin/registry" serve "$work/direct.yml" >"$work/direct.log" 2>&1 &
direct_pid=$!
wait_http http://127.0.0.1:5003/v2/
run direct-load sh -c "'$build/bench/load' '$work/offline/x86_64/images' 5003 >'$work/load1.txt'"
run direct-load-again sh -c "'$build/bench/load' '$work/offline/x86_64/images' 5003 >'$work/load2.txt'"
cat "$work/load1.txt" "$work/load2.txt"
kill "$direct_pid" 2>/dev/null || true

# 3. bundle create from a registry on loopback (port 5002) against curl.
src=$work/source
mkdir -p "$src/registry" "$work/mirror/www/x86_64" "$work/create/configs" "$work/curl"
registry_config "$src/registry" 5002 >"$src/registry.yml"
"$plain/bin/registry" serve "$src/registry.yml" >"$src/registry.log" 2>&1 &
src_pid=$!
wait_http http://127.0.0.1:5002/v2/
python3 "$fixture" push "$work/offline/x86_64/images" 127.0.0.1:5002 bench amd64
for p in "${programs[@]}"; do cp "$bundle/$p" "$work/mirror/www/x86_64/"; done
# shellcheck source=bench/serve.sh
. "$top/bench/serve.sh"
serve_start "$work/mirror" 0
{
  echo "registry:"
  echo "  download_url: http://127.0.0.1:$port"
  echo "download:"
  echo "  registry_host: 127.0.0.1:5002"
  echo "  registry_namespace: bench"
  echo "  images: [img-a#1, img-b#1, img-c#1, img-d#1]"
  echo "  checksums:"
  for p in "${programs[@]}"; do echo "    x86_64/$p: $(md5sum "$bundle/$p" | cut -d' ' -f1)"; done
} >"$work/create/configs/config.yaml"
run bundle-create sh -c "cd '$work/create' && '$korvanta' bundle create --arch x86_64 --output out >'$work/create.log' 2>&1"
{
  for p in "${programs[@]}"; do echo "http://127.0.0.1:$port/x86_64/$p"; done
  python3 "$fixture" urls 127.0.0.1:5002 bench amd64 "${specs[@]}"
} >"$work/urls.txt"
run curl-one-by-one sh -c "n=0; while read -r u; do n=\$((n+1)); curl -sS -o '$work/curl/'\$n \"\$u\" || exit 1; done <'$work/urls.txt'"
serve_stop
kill "$src_pid" 2>/dev/null || true

python3 - "$results" "$plain_root" "${install_root:-0}" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    name, wall, rss, code = line.rstrip("\n").split("\t")
    rows[name] = (float(wall), int(rss) / 1024, int(code))
plain_root, install_root = int(sys.argv[2]), int(sys.argv[3])
print()
print(f"{'measurement':<36}{'wall (s)':>10}{'peak RSS (MiB)':>16}{'exit':>6}")
for name, (wall, rss, code) in rows.items():
    print(f"{name:<36}{wall:>10.2f}{rss:>16.1f}{code:>6}")
print()
inst, plain, again = rows["install-offline"][0], rows["plain-sequence"][0], rows["install-again"][0]
print(f"install --offline / plain sequence = {inst / plain:.3f}  (bar <= 0.5): {'ok' if inst <= 0.5 * plain else 'MISSED'}")
print(f"second install --offline = {again:.2f} s  (bar <= 3 s): {'ok' if again <= 3 else 'MISSED'}")
print(f"engine data root: {plain_root / 2**20:.1f} MiB after the plain sequence, "
      f"{install_root / 2**20:.1f} MiB after install --offline")
print(f"direct load alone: {rows['direct-load'][0]:.2f} s into an empty registry, "
      f"{rows['direct-load-again'][0]:.2f} s with everything there")
rss = rows["direct-load"][1]
print(f"direct load peak RSS = {rss:.1f} MiB  (bar < 64 MiB): {'ok' if rss < 64 else 'MISSED'}")
bc, cu = rows["bundle-create"][0], rows["curl-one-by-one"][0]
print(f"bundle create / curl one blob after another = {bc / cu:.3f}  (bar <= 1.5): {'ok' if bc <= 1.5 * cu else 'MISSED'}")
PY
rm -rf "$work"
