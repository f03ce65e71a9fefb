#!/usr/bin/env bash
# The static executables on a bare root: a folder holding only /etc/hosts,
# /etc/resolv.conf, /etc/passwd, /etc/group, a test CA's certificate where
# RHEL keeps its bundle, and /tmp; no /lib, /usr or shell. Chrooted there,
# the x86_64 build and the aarch64 build (under qemu-user, copied in) must
# print their version and help, write the first-run configuration, and
# download over HTTPS in ranges with a digest check from a local nginx that
# presents a certificate of that CA, reached by a name that only the root's
# /etc/hosts knows. Without the CA, for a name nobody resolves and through a
# proxy that refuses, the download fails with one line, exit 1, no target.
#
# Runs inside tests/sandbox/run.sh (its own network namespace: port 8443 and
# the name are private to it). Needs KV_BUILD_DIR and KV_ARM64_BUILD_DIR.
set -euo pipefail

[[ -n "${KV_SANDBOX_ID:-}" ]] || { echo "bare-root: run me through tests/sandbox/run.sh" >&2; exit 2; }
x86_build="${KV_BUILD_DIR:?}"
arm_build="${KV_ARM64_BUILD_DIR:?}"
emulator=/usr/bin/qemu-aarch64-static
name=mirror.korvanta.test
chroot_bin="$(command -v chroot)"

failures=0
passes=0
check() {  # check DESCRIPTION COMMAND...: the command must succeed
  local what="$1"
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    echo "FAIL: $what" >&2
  fi
}

work="$(mktemp -d /tmp/bare-root.XXXXXX)"
trap 'kill "${nginx_pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT

# --- a test CA, a server certificate for the name, nginx with TLS ----------
pki="$work/pki"
mkdir -p "$pki" "$work/www" "$work/nginx/logs"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Korvanta Test CA" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\n' "$name" >"$pki/ext"
openssl x509 -req -days 2 -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
  -CAcreateserial -extfile "$pki/ext" -out "$pki/server.pem" 2>/dev/null

head -c 3000000 /dev/urandom >"$work/www/payload.bin"
md5="$(md5sum "$work/www/payload.bin" | cut -d' ' -f1)"

cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events {}
http {
  access_log $work/nginx/logs/access.log;
  server {
    listen 127.0.0.1:8443 ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $work/www;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null && break
  sleep 0.1
done

# make_root DIR [with-ca]: the bare root, with the executables of one build.
make_root() {
  local dir="$1" ca="${2:-}"
  mkdir -p "$dir/etc" "$dir/tmp"
  chmod 1777 "$dir/tmp"
  echo "127.0.0.1 $name" >"$dir/etc/hosts"
  echo "nameserver 127.0.0.1" >"$dir/etc/resolv.conf"
  echo "root:x:0:0:root:/root:/sbin/nologin" >"$dir/etc/passwd"
  echo "root:x:0:" >"$dir/etc/group"
  if [[ "$ca" == with-ca ]]; then
    mkdir -p "$dir/etc/pki/tls/certs"
    cp "$pki/ca.pem" "$dir/etc/pki/tls/certs/ca-bundle.crt"
  fi
}

# run_in ROOT ARCH PROGRAM ARGS...: chrooted, stdout/stderr to ROOT/out, err.
run_in() {
  local root="$1" arch="$2"
  shift 2
  local prefix=()
  [[ "$arch" == aarch64 ]] && prefix=(/qemu-aarch64-static)
  local status=0
  env -i PATH=/ "${extra_env[@]}" "$chroot_bin" "$root" "${prefix[@]}" "$@" >"$root/out" 2>"$root/err" || status=$?
  echo "$status"
}

one_line_error() {  # ROOT: exit 1 was seen; stderr is one line
  [[ "$(wc -l <"$1/err")" == 1 ]] || { cat "$1/err" >&2; return 1; }
}

for arch in x86_64 aarch64; do
  build="$x86_build"
  [[ "$arch" == aarch64 ]] && build="$arm_build"
  for exe in "$build/korvanta" "$build/bench/fetch"; do
    [[ -x "$exe" ]] || { echo "FAIL: $exe is missing (make arm64 builds the aarch64 one)" >&2; exit 1; }
  done
  root="$work/root-$arch"
  make_root "$root" with-ca
  cp "$build/korvanta" "$build/bench/fetch" "$root/"
  [[ "$arch" == aarch64 ]] && cp "$emulator" "$root/"
  extra_env=()

  s="$(run_in "$root" "$arch" /korvanta --version)"
  check "$arch --version exits 0" [ "$s" = 0 ]
  check "$arch --version names linux/$arch" grep -q "linux/$arch" "$root/out"

  s="$(run_in "$root" "$arch" /korvanta --help)"
  check "$arch --help exits 0" [ "$s" = 0 ]
  check "$arch --help prints the usage" grep -q "Usage:" "$root/out"

  s="$(run_in "$root" "$arch" /korvanta)"
  check "$arch first run exits 0" [ "$s" = 0 ]
  check "$arch first run writes configs/config.yaml" grep -q "registry:" "$root/configs/config.yaml"

  s="$(run_in "$root" "$arch" /fetch "https://$name:8443/payload.bin" /tmp/payload.bin \
    --workers 3 --chunk-size 1000000 --md5 "$md5")"
  check "$arch HTTPS download exits 0 ($(cat "$root/err"))" [ "$s" = 0 ]
  check "$arch downloaded bytes match" cmp -s "$work/www/payload.bin" "$root/tmp/payload.bin"

  # Failures: one line, exit 1, no target and no part beside it. The name
  # and proxy cases run where the CA is, to get as far as the name or proxy.
  bare="$work/bare-$arch"
  make_root "$bare"
  cp "$build/bench/fetch" "$bare/"
  [[ "$arch" == aarch64 ]] && cp "$emulator" "$bare/"
  while IFS='|' read -r case where url proxy want; do
    [[ "$where" == bare ]] && where="$bare" || where="$root"
    rm -f "$where"/tmp/target*
    extra_env=()
    [[ -n "$proxy" ]] && extra_env=("https_proxy=$proxy")
    s="$(run_in "$where" "$arch" /fetch "$url" /tmp/target --md5 "$md5")"
    check "$arch $case: exit 1" [ "$s" = 1 ]
    check "$arch $case: one error line" one_line_error "$where"
    check "$arch $case: says '$want'" grep -q "$want" "$where/err"
    check "$arch $case: nothing left beside the target" \
      bash -c "! ls '$where'/tmp/target* >/dev/null 2>&1"
  done <<EOF
no CA certificates|bare|https://$name:8443/payload.bin||/etc/pki/tls/certs/ca-bundle.crt
unresolvable host|ca|https://nowhere.korvanta.test:8443/payload.bin||nowhere.korvanta.test
refusing proxy|ca|https://$name:8443/payload.bin|http://127.0.0.1:9|127.0.0.1
EOF
done

echo "bare-root: $passes passed, $failures failed"
[[ "$failures" == 0 ]]
