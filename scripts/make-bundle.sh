#!/usr/bin/env bash
# Assembles the offline bundle that tests and the demo install from:
#
#   $KV_BUNDLE_DIR (default $KV_BUILD_DIR/bundle, build/bundle)/x86_64/
#     docker-28.0.0.tgz   engine binaries under docker/ (dockerd, docker,
#                         containerd, containerd-shim-runc-v2, runc, ctr,
#                         docker-init, docker-proxy), as the static archive
#     registry            the image registry binary
#     jq                  jq (uses the host's libjq1 and libonig5)
#     docker-compose      docker-compose as one executable Python archive
#                         (its library modules come from the host's python3-*)
#     images/NAME#TAG     small test images saved with `docker save`: busybox
#                         stand-ins, MariaDB as mysql and mariadb, PostgreSQL 15
#
# Everything comes from Debian packages fetched with `apt-get download` and
# unpacked with `dpkg-deb -x`; nothing is installed on the host. Downloads
# are cached in $KV_BUNDLE_CACHE (default /var/cache/korvanta-bundle). The
# images are built by the bundle's own engine inside the test sandbox. An
# output that exists and is newer than its inputs is kept, so a second run
# takes seconds. Run as root.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bundle="${KV_BUNDLE_DIR:-${KV_BUILD_DIR:-$root/build}/bundle}"
cache="${KV_BUNDLE_CACHE:-/var/cache/korvanta-bundle}"
arch_dir="$bundle/x86_64"
work="$bundle/.work"
self="$root/scripts/make-bundle.sh"

# Debian packages the bundle is made of.
packages=(docker.io containerd runc tini docker-registry docker-compose jq)
# name in the archive's docker/ folder = path inside the unpacked packages
engine_files=(
  "dockerd=usr/sbin/dockerd"
  "docker=usr/bin/docker"
  "containerd=usr/bin/containerd"
  "containerd-shim-runc-v2=usr/bin/containerd-shim-runc-v2"
  "ctr=usr/bin/ctr"
  "runc=usr/sbin/runc"
  "docker-proxy=usr/sbin/docker-proxy"
  "docker-init=usr/bin/tini-static"
)

log() { echo "make-bundle: $*"; }
die() { echo "make-bundle: $*" >&2; exit 1; }

# True when $1 is missing or older than any of the following paths.
stale() {
  local target="$1" src
  shift
  [[ -e "$target" ]] || return 0
  for src in "$@"; do
    [[ "$src" -nt "$target" ]] && return 0
  done
  return 1
}

deb_of() {
  local f
  f="$(ls -1 "$cache/debs/$1"_*.deb 2>/dev/null | sort -V | tail -n 1)"
  [[ -n "$f" ]] && echo "$f"
}

fetch_debs() {
  mkdir -p "$cache/debs"
  local missing=() p
  for p in "${packages[@]}"; do
    deb_of "$p" >/dev/null || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  log "downloading ${missing[*]}"
  if ! (cd "$cache/debs" && apt-get download -q -o APT::Sandbox::User=root "${missing[@]}"); then
    log "refreshing the package lists and trying again"
    apt-get update -qq
    (cd "$cache/debs" && apt-get download -q -o APT::Sandbox::User=root "${missing[@]}")
  fi
}

unpack_debs() {
  local p deb stamp
  mkdir -p "$work/debs"
  for p in "${packages[@]}"; do
    deb="$(deb_of "$p")" || die "no .deb for $p in $cache/debs"
    stamp="$work/debs/$p.stamp"
    if stale "$stamp" "$deb"; then
      rm -rf "$work/debs/$p"
      dpkg-deb -x "$deb" "$work/debs/$p"
      touch "$stamp"
    fi
  done
}

# Finds path $1 in whichever unpacked package holds it.
unpacked() {
  local p
  for p in "${packages[@]}"; do
    [[ -e "$work/debs/$p/$1" ]] && { echo "$work/debs/$p/$1"; return 0; }
  done
  die "$1 not found in the unpacked packages"
}

make_engine_archive() {
  local out="$arch_dir/docker-28.0.0.tgz" entry name src
  local -a inputs=()
  for entry in "${engine_files[@]}"; do inputs+=("$(unpacked "${entry#*=}")"); done
  stale "$out" "${inputs[@]}" "$self" || return 0
  log "packing $out"
  local stage="$work/engine"
  rm -rf "$stage"
  mkdir -p "$stage/docker"
  for entry in "${engine_files[@]}"; do
    name="${entry%%=*}"
    src="$(unpacked "${entry#*=}")"
    install -m 0755 "$src" "$stage/docker/$name"
  done
  # The folder entry comes first, as in the upstream static archive: the
  # installer creates folders only from their own entries.
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner \
    -czf "$out.tmp" docker
  mv -f "$out.tmp" "$out"
  rm -rf "$stage"
}

copy_binary() {
  local src="$1" out="$2"
  stale "$out" "$src" || return 0
  log "copying $out"
  install -m 0755 "$src" "$out.tmp"
  mv -f "$out.tmp" "$out"
}

# Debian's docker-compose is an entry script plus the package's own `compose`
# modules; a zip application carries both in one executable file. The
# modules find their JSON schemas next to their source file, which does not
# exist inside a zip, so the entry point reads them through the import system.
make_compose() {
  local out="$arch_dir/docker-compose"
  local pkgdir="$work/debs/docker-compose/usr/lib/python3/dist-packages"
  [[ -d "$pkgdir/compose" ]] || die "compose modules missing from the docker-compose package"
  stale "$out" "$(deb_of docker-compose)" "$self" || return 0
  log "packing $out"
  local stage="$work/compose"
  rm -rf "$stage"
  mkdir -p "$stage"
  cp -r "$pkgdir/compose" "$stage/"
  find "$stage" -name '__pycache__' -prune -exec rm -rf {} +
  cat >"$stage/__main__.py" <<'PY'
import json
import pkgutil
import sys
from urllib.parse import urljoin

from compose.config import validation


def _load_jsonschema(version):
    name = "config_schema_v1" if version == validation.V1 else "compose_spec"
    data = pkgutil.get_data("compose.config", name + ".json")
    if data is None:
        raise validation.ConfigurationError(
            'Version "{}" is unsupported. {}'.format(version, validation.VERSION_EXPLANATION))
    return json.loads(data)


class _PackagedRefResolver(validation.RefResolver):
    """Knows the schema under the URL its own id names, which would
    otherwise be read from a file beside the modules."""

    def __init__(self, base_uri, referrer, *args, **kwargs):
        super().__init__(base_uri, referrer, *args, **kwargs)
        schema_id = referrer.get("id") or referrer.get("$id")
        if schema_id:
            self.store[urljoin(base_uri, schema_id)] = referrer


validation.load_jsonschema = _load_jsonschema
validation.RefResolver = _PackagedRefResolver

from compose.cli.main import main  # noqa: E402

sys.exit(main())
PY
  /usr/bin/python3 -m zipapp "$stage" -p /usr/bin/python3 -o "$out.tmp"
  chmod 0755 "$out.tmp"
  mv -f "$out.tmp" "$out"
  rm -rf "$stage"
}

# ---------------------------------------------------------------------------
# Test images, built inside the sandbox by the bundle's own engine.

# Executables of the host's MariaDB that the mysql image needs; their shared
# libraries are gathered with ldd.
mariadb_programs=(
  /usr/sbin/mariadbd /usr/bin/mariadb-install-db /usr/bin/my_print_defaults
  /usr/bin/mariadb /usr/bin/mariadb-admin /usr/bin/resolveip /usr/bin/mariadb-dump
)

# The same for the postgres image, from postgresql-15.
pg_bin=/usr/lib/postgresql/15/bin
postgres_programs=(
  "$pg_bin/postgres" "$pg_bin/initdb" "$pg_bin/pg_ctl" "$pg_bin/pg_dump" "$pg_bin/pg_dumpall" "$pg_bin/psql"
  "$pg_bin/pg_isready" /usr/bin/setpriv
)

images_current() {
  local stamp="$bundle/.images.stamp"
  local -a inputs=("$arch_dir/docker-28.0.0.tgz" "$self" /bin/busybox "$root"/tests/fixtures/demo/node-tools/*)
  local p
  for p in "${mariadb_programs[@]}" "${postgres_programs[@]}"; do inputs+=("$p"); done
  stale "$stamp" "${inputs[@]}" && return 1
  return 0
}

make_images() {
  if images_current && [[ -d "$arch_dir/images" ]]; then return 0; fi
  command -v busybox >/dev/null || die "busybox not found (busybox-static)"
  local p
  for p in "${mariadb_programs[@]}"; do [[ -x "$p" ]] || die "$p not found (mariadb-server, mariadb-client)"; done
  for p in "${postgres_programs[@]}"; do [[ -x "$p" ]] || die "$p not found (postgresql-15, util-linux)"; done
  log "building test images in the sandbox"
  KV_BUNDLE_DIR="$bundle" bash "$root/tests/sandbox/run.sh" bash "$self" --images-inside-sandbox
  touch "$bundle/.images.stamp"
}

# A root file system with busybox and its applets.
busybox_rootfs() {
  local dir="$1" applet
  mkdir -p "$dir"/{bin,sbin,etc,tmp,root,var/www,usr/bin,run}
  chmod 1777 "$dir/tmp"
  install -m 0755 "$(readlink -f "$(command -v busybox)")" "$dir/bin/busybox"
  for applet in $("$dir/bin/busybox" --list); do
    [[ -e "$dir/bin/$applet" ]] || ln -s busybox "$dir/bin/$applet"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n' >"$dir/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$dir/etc/group"
  printf 'hosts: files dns\n' >"$dir/etc/nsswitch.conf"
}

copy_with_libs() {
  local dir="$1" prog="$2" lib
  mkdir -p "$dir$(dirname "$prog")"
  cp -a "$prog" "$dir$prog"
  # A link such as /usr/bin/mariadb-admin may point elsewhere: copy the target too.
  if [[ -L "$prog" ]]; then
    local target
    target="$(readlink -f "$prog")"
    mkdir -p "$dir$(dirname "$target")"
    cp -a "$target" "$dir$target"
  fi
  [[ "$(head -c 4 "$prog" | tail -c 3)" == ELF ]] || return 0
  for lib in $(ldd "$prog" | awk '/=>/ {print $3} /^[[:space:]]*\/[^ ]*ld-linux/ {print $1}'); do
    [[ -e "$dir$lib" ]] && continue
    mkdir -p "$dir$(dirname "$lib")"
    cp -L "$lib" "$dir$lib"
  done
}

mariadb_rootfs() {
  local dir="$1" p
  busybox_rootfs "$dir"
  for p in "${mariadb_programs[@]}"; do copy_with_libs "$dir" "$p"; done
  ln -sf mariadb-admin "$dir/usr/bin/mysqladmin"
  ln -sf mariadb "$dir/usr/bin/mysql"
  ln -sf mariadb-dump "$dir/usr/bin/mysqldump"
  mkdir -p "$dir/usr/share/mysql" "$dir/usr/lib/mysql"
  cp -a /usr/share/mysql/. "$dir/usr/share/mysql/"
  [[ -d /usr/lib/mysql/plugin ]] && cp -a /usr/lib/mysql/plugin "$dir/usr/lib/mysql/"
  # the loader for programs run by the shell script mariadb-install-db
  [[ -e "$dir/lib64" ]] || ln -s usr/lib64 "$dir/lib64" 2>/dev/null || true
  mkdir -p "$dir/etc/mysql/conf.d" "$dir/etc/mysql/mariadb.conf.d" "$dir/var/lib/mysql" "$dir/run/mysqld"
  cat >"$dir/etc/mysql/my.cnf" <<'CNF'
[client-server]
socket = /run/mysqld/mysqld.sock

[mysqld]
user = root
datadir = /var/lib/mysql
bind-address = 0.0.0.0
port = 3306
skip-name-resolve
innodb_buffer_pool_size = 32M
innodb_log_file_size = 16M
performance_schema = OFF

!includedir /etc/mysql/mariadb.conf.d/
CNF
  mkdir -p "$dir/usr/local/bin"
  cat >"$dir/usr/local/bin/docker-entrypoint.sh" <<'SH'
#!/bin/sh
# Start-up as the mysql and mariadb images do it: the root password from
# MARIADB_ROOT_PASSWORD or MYSQL_ROOT_PASSWORD, or from the file a _FILE
# variant names (a compose secret), or none with
# MARIADB_ALLOW_EMPTY_ROOT_PASSWORD / MYSQL_ALLOW_EMPTY_PASSWORD; root on
# localhost and '%'; MARIADB_DATABASE / MYSQL_DATABASE; MARIADB_USER /
# MYSQL_USER with its password. Options from /etc/mysql/conf.d/*.cnf, where
# options MariaDB lacks (MySQL 8 only, such as
# default_authentication_plugin) are skipped instead of stopping it.
set -e
datadir=/var/lib/mysql
mkdir -p /run/mysqld
rm -f /etc/mysql/mariadb.conf.d/*.cnf
for f in /etc/mysql/conf.d/*.cnf; do
  [ -f "$f" ] || continue
  sed -E '/^[[:space:]]*($|[#;[!])/! s/^[[:space:]]*/&loose-/' "$f" \
    >"/etc/mysql/mariadb.conf.d/$(basename "$f")"
done

# The first of the variables named that is set, or the file its _FILE
# variant names (a trailing line feed dropped, as the images do).
env_value() {
  for name in "$@"; do
    eval "file=\${${name}_FILE:-}; value=\${${name}:-}"
    if [ -n "$file" ]; then
      [ -r "$file" ] || { echo "error: ${name}_FILE names $file, which cannot be read" >&2; exit 1; }
      cat "$file"
      return 0
    fi
    if [ -n "$value" ]; then
      printf '%s' "$value"
      return 0
    fi
  done
}

sql_quote() { printf '%s' "$1" | sed -e "s/\\\\/\\\\\\\\/g" -e "s/'/\\\\'/g"; }
ident_quote() { printf '%s' "$1" | sed -e 's/`/``/g'; }

if { [ "$1" = mariadbd ] || [ "$1" = mysqld ]; } && [ ! -d "$datadir/mysql" ]; then
  root_pw="$(env_value MARIADB_ROOT_PASSWORD MYSQL_ROOT_PASSWORD)"
  allow_empty="${MARIADB_ALLOW_EMPTY_ROOT_PASSWORD:-${MYSQL_ALLOW_EMPTY_PASSWORD:-}}"
  if [ -z "$root_pw" ] && [ -z "$allow_empty" ]; then
    echo "error: database is uninitialized and MARIADB_ROOT_PASSWORD (or MYSQL_ROOT_PASSWORD) is not set" >&2
    exit 1
  fi
  database="$(env_value MARIADB_DATABASE MYSQL_DATABASE)"
  user="$(env_value MARIADB_USER MYSQL_USER)"
  user_pw="$(env_value MARIADB_PASSWORD MYSQL_PASSWORD)"
  echo "initializing the database in $datadir"
  mariadb-install-db --user=root --datadir="$datadir" --auth-root-authentication-method=normal \
    --skip-test-db >/dev/null
  pw="$(sql_quote "$root_pw")"
  {
    # install-db also creates root on 127.0.0.1, ::1 and the host name
    # without a password; those would win over root@'%' for TCP clients.
    echo "DELETE FROM mysql.global_priv WHERE Host <> 'localhost';"
    echo "FLUSH PRIVILEGES;"
    echo "ALTER USER 'root'@'localhost' IDENTIFIED BY '$pw';"
    echo "CREATE USER IF NOT EXISTS 'root'@'%' IDENTIFIED BY '$pw';"
    echo "GRANT ALL PRIVILEGES ON *.* TO 'root'@'%' WITH GRANT OPTION;"
    if [ -n "$database" ]; then
      echo "CREATE DATABASE IF NOT EXISTS \`$(ident_quote "$database")\`;"
    fi
    if [ -n "$user" ]; then
      u="$(sql_quote "$user")"
      echo "CREATE USER IF NOT EXISTS '$u'@'%' IDENTIFIED BY '$(sql_quote "$user_pw")';"
      if [ -n "$database" ]; then
        echo "GRANT ALL PRIVILEGES ON \`$(ident_quote "$database")\`.* TO '$u'@'%';"
      fi
    fi
    echo "FLUSH PRIVILEGES;"
  } | mariadbd --user=root --datadir="$datadir" --bootstrap >/dev/null
  echo "database initialized"
fi
exec "$@"
SH
  chmod 0755 "$dir/usr/local/bin/docker-entrypoint.sh"
}

# PostgreSQL 15 from the host's binaries, started as the postgres image
# starts it: the data folder initialised on first start as the user
# postgres (uid 999), POSTGRES_USER (default postgres) with
# POSTGRES_PASSWORD or the file POSTGRES_PASSWORD_FILE names, POSTGRES_DB
# (default the user's name); trust on the local socket, passwords over TCP
# from anywhere.
postgres_rootfs() {
  local dir="$1" p lib
  busybox_rootfs "$dir"
  for p in "${postgres_programs[@]}"; do copy_with_libs "$dir" "$p"; done
  # Modules the server loads itself (plpgsql, snowball, conversions), not
  # the JIT, which would bring LLVM.
  mkdir -p "$dir/usr/lib/postgresql/15/lib"
  for lib in /usr/lib/postgresql/15/lib/*.so; do
    [[ "$(basename "$lib")" == llvmjit.so ]] && continue
    copy_with_libs "$dir" "$lib"
  done
  mkdir -p "$dir/usr/share/postgresql" "$dir/usr/share/zoneinfo/Etc"
  cp -a /usr/share/postgresql/15 "$dir/usr/share/postgresql/"
  rm -rf "$dir/usr/share/postgresql/15/man"
  cp -L /usr/share/zoneinfo/UTC "$dir/usr/share/zoneinfo/UTC"
  cp -L /usr/share/zoneinfo/Etc/UTC "$dir/usr/share/zoneinfo/Etc/UTC"
  [[ -e "$dir/lib64" ]] || ln -s usr/lib64 "$dir/lib64" 2>/dev/null || true
  echo 'postgres:x:999:999:PostgreSQL:/var/lib/postgresql:/bin/sh' >>"$dir/etc/passwd"
  echo 'postgres:x:999:' >>"$dir/etc/group"
  mkdir -p "$dir/var/lib/postgresql/data" "$dir/var/run/postgresql" "$dir/usr/local/bin"
  cat >"$dir/usr/local/bin/docker-entrypoint.sh" <<'SH'
#!/bin/sh
set -e
: "${PGDATA:=/var/lib/postgresql/data}"
export PGDATA

# The variable, or the file its _FILE variant names.
env_value() {
  eval "file=\${${1}_FILE:-}; value=\${${1}:-}"
  if [ -n "$file" ]; then
    [ -r "$file" ] || { echo "error: ${1}_FILE names $file, which cannot be read" >&2; exit 1; }
    cat "$file"
  else
    printf '%s' "$value"
  fi
}

if [ "$1" = postgres ] && [ "$(id -u)" = 0 ]; then
  mkdir -p "$PGDATA" /var/run/postgresql
  chown -R postgres:postgres "$PGDATA" /var/run/postgresql
  chmod 700 "$PGDATA"
  # util-linux setpriv: busybox's applet of that name cannot change users.
  exec /usr/bin/setpriv --reuid=999 --regid=999 --clear-groups "$0" "$@"
fi

if [ "$1" = postgres ] && [ ! -s "$PGDATA/PG_VERSION" ]; then
  password="$(env_value POSTGRES_PASSWORD)"
  user="${POSTGRES_USER:-postgres}"
  db="${POSTGRES_DB:-$user}"
  if [ -z "$password" ] && [ "${POSTGRES_HOST_AUTH_METHOD:-}" != trust ]; then
    echo "error: database is uninitialized and POSTGRES_PASSWORD is not set" >&2
    exit 1
  fi
  pwfile="$(mktemp)"
  printf '%s\n' "$password" >"$pwfile"
  initdb -D "$PGDATA" -U "$user" --pwfile="$pwfile" --auth-local=trust \
    --auth-host="${POSTGRES_HOST_AUTH_METHOD:-scram-sha-256}" --encoding=UTF8 --locale=C >/dev/null
  rm -f "$pwfile"
  echo "host all all all ${POSTGRES_HOST_AUTH_METHOD:-scram-sha-256}" >>"$PGDATA/pg_hba.conf"
  echo "listen_addresses = '*'" >>"$PGDATA/postgresql.conf"
  # Only the socket while the database is made: no client gets in early.
  pg_ctl -D "$PGDATA" -o "-c listen_addresses=''" -w start >/dev/null
  if [ "$db" != postgres ]; then
    echo 'CREATE DATABASE :"db";' | psql -X -q -v ON_ERROR_STOP=1 -U "$user" -d postgres -v db="$db"
  fi
  pg_ctl -D "$PGDATA" -m fast -w stop >/dev/null
  echo "database initialized"
fi
exec "$@"
SH
  chmod 0755 "$dir/usr/local/bin/docker-entrypoint.sh"
}

# Runs inside the sandbox: start the bundle's engine, import, save.
build_images_inside() {
  local tmp=/tmp/kv-images
  mkdir -p "$tmp/bin"
  tar -C "$tmp/bin" -xzf "$arch_dir/docker-28.0.0.tgz"
  export PATH="$tmp/bin/docker:$PATH"
  mkdir -p /etc/docker
  printf '{"exec-opts":["native.cgroupdriver=cgroupfs"],"storage-driver":"overlay2","data-root":"/data/docker","cgroup-parent":"%s"}\n' \
    "${KV_SANDBOX_ID:-kv-bundle}" >/etc/docker/daemon.json
  dockerd --config-file /etc/docker/daemon.json >"$tmp/dockerd.log" 2>&1 &
  local i
  for ((i = 0; i < 300; i++)); do
    docker version >/dev/null 2>&1 && break
    sleep 0.2
  done
  docker version >/dev/null 2>&1 || { tail -n 30 "$tmp/dockerd.log" >&2; die "dockerd did not start"; }

  local out="$arch_dir/images.tmp"
  rm -rf "$out"
  mkdir -p "$out"

  busybox_rootfs "$tmp/busybox"
  echo '<html><body>korvanta test page</body></html>' >"$tmp/busybox/var/www/index.html"
  tar -C "$tmp/busybox" -cf "$tmp/busybox.tar" .
  # The node images carry stand-ins for pnpm, turbo and node, enough for the
  # application's Dockerfile to build and its container to serve a page.
  cp -a "$tmp/busybox" "$tmp/node"
  mkdir -p "$tmp/node/usr/local/bin"
  install -m 0755 "$root"/tests/fixtures/demo/node-tools/* "$tmp/node/usr/local/bin/"
  tar -C "$tmp/node" -cf "$tmp/node.tar" .
  mariadb_rootfs "$tmp/mariadb"
  tar -C "$tmp/mariadb" -cf "$tmp/mariadb.tar" .
  postgres_rootfs "$tmp/postgres"
  tar -C "$tmp/postgres" -cf "$tmp/postgres.tar" .

  # name#tag = reference the archive holds
  local -a plain=(
    "node-base#20-alpine=node-base:20-alpine"
    "node-base-amd64#20-alpine=node-base-amd64:20-alpine"
    "node#20-alpine=node:20-alpine"
    "node-amd64#20-alpine=node-amd64:20-alpine"
  )
  # The nginx archive holds the unprivileged image, as the real bundle does.
  local -a web=(
    "nginx#1.26-alpine=nginxinc/nginx-unprivileged:1.26-alpine"
    "nginx-amd64#1.26-alpine=nginx-amd64:1.26-alpine"
  )
  local -a db=(
    "mysql#8.0.37=mysql:8.0.37"
    "mysql-amd64#8.0.37=mysql-amd64:8.0.37"
  )
  # The mariadb image is the mysql one under another name: one layer, which
  # the engine and the registry keep once.
  local -a mariadb=("mariadb#10.11=mariadb:10.11")
  local -a pg=("postgres#15=postgres:15")
  local entry
  for entry in "${plain[@]}"; do
    docker import --change 'CMD ["sh"]' --change 'ENV PATH=/usr/local/bin:/bin:/sbin:/usr/bin' \
      "$tmp/node.tar" "${entry#*=}" >/dev/null
    docker save -o "$out/${entry%%=*}" "${entry#*=}"
  done
  for entry in "${web[@]}"; do
    docker import --change 'CMD ["httpd", "-f", "-p", "80", "-h", "/var/www"]' \
      --change 'EXPOSE 80' "$tmp/busybox.tar" "${entry#*=}" >/dev/null
    docker save -o "$out/${entry%%=*}" "${entry#*=}"
  done
  for entry in "${db[@]}"; do
    docker import --change 'ENTRYPOINT ["/usr/local/bin/docker-entrypoint.sh"]' \
      --change 'CMD ["mariadbd"]' --change 'EXPOSE 3306' \
      --change 'ENV LANG=C.UTF-8' "$tmp/mariadb.tar" "${entry#*=}" >/dev/null
    docker save -o "$out/${entry%%=*}" "${entry#*=}"
  done
  for entry in "${mariadb[@]}"; do
    docker tag "${db[0]#*=}" "${entry#*=}"
    docker save -o "$out/${entry%%=*}" "${entry#*=}"
  done
  for entry in "${pg[@]}"; do
    docker import --change 'ENTRYPOINT ["/usr/local/bin/docker-entrypoint.sh"]' \
      --change 'CMD ["postgres"]' --change 'EXPOSE 5432' \
      --change 'ENV PATH=/usr/lib/postgresql/15/bin:/usr/local/bin:/bin:/sbin:/usr/bin' \
      --change 'ENV PGDATA=/var/lib/postgresql/data' --change 'ENV LANG=C.UTF-8' \
      "$tmp/postgres.tar" "${entry#*=}" >/dev/null
    docker save -o "$out/${entry%%=*}" "${entry#*=}"
  done
  selftest_mysql "${db[0]#*=}"
  selftest_mariadb "${mariadb[0]#*=}"
  selftest_postgres "${pg[0]#*=}"

  chmod 0644 "$out"/*
  rm -rf "$arch_dir/images"
  mv "$out" "$arch_dir/images"
  log "images: $(ls "$arch_dir/images" | tr '\n' ' ')"
}

# The mysql image must come up with the given root password and answer the
# compose health check; a broken image fails the bundle build, not a test.
selftest_mysql() {
  local image="$1" i
  docker run -d --name kv-selftest -e MYSQL_ROOT_PASSWORD=selftest -e MYSQL_DATABASE=probe "$image" >/dev/null
  for ((i = 0; i < 120; i++)); do
    docker exec kv-selftest mysqladmin ping -h localhost >/dev/null 2>&1 && break
    sleep 0.5
  done
  if ! docker exec kv-selftest mariadb -uroot -pselftest -h 127.0.0.1 -e 'SELECT 1' probe >/dev/null 2>&1; then
    docker logs kv-selftest >&2 || true
    die "the mysql image does not accept its root password"
  fi
  docker rm -f kv-selftest >/dev/null
}

# The mariadb image takes its root password from a secret file, as a
# compose secret gives it.
selftest_mariadb() {
  local image="$1" i
  mkdir -p /tmp/kv-selftest
  printf 'it'"'"'s a $ecret\n' >/tmp/kv-selftest/root
  docker run -d --name kv-selftest -v /tmp/kv-selftest/root:/run/secrets/root:ro \
    -e MARIADB_ROOT_PASSWORD_FILE=/run/secrets/root -e MARIADB_DATABASE=probe "$image" >/dev/null
  for ((i = 0; i < 120; i++)); do
    docker exec kv-selftest mariadb-admin ping -h localhost >/dev/null 2>&1 && break
    sleep 0.5
  done
  if ! docker exec -e MYSQL_PWD="it's a \$ecret" kv-selftest mariadb -uroot -h 127.0.0.1 -e 'SELECT 1' probe \
    >/dev/null 2>&1; then
    docker logs kv-selftest >&2 || true
    die "the mariadb image does not take its root password from MARIADB_ROOT_PASSWORD_FILE"
  fi
  docker rm -f kv-selftest >/dev/null
  rm -rf /tmp/kv-selftest
}

# The postgres image must make its user and database, run the server as
# postgres, and take the password over TCP and refuse a wrong one.
selftest_postgres() {
  local image="$1" i
  docker run -d --name kv-selftest -e POSTGRES_USER=probe -e POSTGRES_PASSWORD=selftest "$image" >/dev/null
  for ((i = 0; i < 120; i++)); do
    docker exec -e PGPASSWORD=selftest kv-selftest psql -h 127.0.0.1 -U probe -d probe -tAc 'SELECT 1' \
      >/dev/null 2>&1 && break
    sleep 0.5
  done
  local who users
  who="$(docker exec -e PGPASSWORD=selftest kv-selftest psql -h 127.0.0.1 -U probe -d probe -tAc \
    'SELECT current_user' 2>&1 || true)"
  users="$( (docker top kv-selftest -o pid,uid,comm || true) | awk '$3 == "postgres" {print $2}' | sort -u | tr '\n' ' ')"
  if [[ "$who" != probe || "$users" != "999 " ]]; then
    docker logs kv-selftest >&2 || true
    die "the postgres image does not accept its password, or its server runs as $users"
  fi
  if docker exec -e PGPASSWORD=wrong kv-selftest psql -h 127.0.0.1 -U probe -d probe -tAc 'SELECT 1' >/dev/null 2>&1; then
    die "the postgres image accepts a wrong password over TCP"
  fi
  docker rm -f kv-selftest >/dev/null
}

main() {
  if [[ "${1:-}" == --images-inside-sandbox ]]; then
    build_images_inside
    return
  fi
  [[ "$(id -u)" == 0 ]] || die "must run as root"
  mkdir -p "$arch_dir"
  # One build at a time: several test runs may share this build folder.
  exec 9>"$bundle/.lock"
  flock 9
  fetch_debs
  unpack_debs
  make_engine_archive
  copy_binary "$(unpacked usr/bin/docker-registry)" "$arch_dir/registry"
  copy_binary "$(unpacked usr/bin/jq)" "$arch_dir/jq"
  make_compose
  make_images
  log "bundle ready in $arch_dir"
}

main "$@"
