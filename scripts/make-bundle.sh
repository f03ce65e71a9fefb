#!/usr/bin/env bash
# Assembles the offline bundle that `install --offline`, the tests and the
# demo use, from Debian packages only: the .deb files are fetched with
# `apt-get download` and unpacked with `dpkg-deb -x`, nothing is installed
# on the host and nothing comes from outside the package registry.
#
#   build/bundle/x86_64/docker-28.0.0.tgz   docker/ with the engine binaries
#   build/bundle/x86_64/registry            the Docker registry
#   build/bundle/x86_64/jq
#   build/bundle/x86_64/docker-compose      one-file Python archive
#   build/bundle/x86_64/images/NAME#TAG     archives for `docker load`
#
# The images are small ones made here: busybox, a MariaDB standing in for
# MySQL, and nginx. Their shared libraries are taken from this (Debian 12)
# host, as the dynamic linker resolves them for the unpacked programs.
#
# Usage: scripts/make-bundle.sh [OUTPUT_DIR]   (default build/bundle)
# Re-running is cheap: a stamp of the script's inputs skips a bundle that is
# already complete.
set -euo pipefail

cd "$(dirname "$0")/.."
top=$PWD
out=${1:-$top/build/bundle}
arch=x86_64
cache=$top/.cache/bundle
helpers=$top/scripts/bundle

packages=(
  docker.io containerd runc tini docker-registry jq docker-compose
  busybox-static mariadb-server-core mariadb-client-core mariadb-client
  nginx nginx-common
)

# Every image the bundle carries, as its archive name NAME#TAG.
images=("busybox#1.35" "mysql-amd64#8.0.37" "nginx-amd64#1.26-alpine")

log() { echo "make-bundle: $*"; }

inputs_digest() {
  cat "$top/scripts/make-bundle.sh" "$helpers"/* | sha256sum | cut -d' ' -f1
}

bundle_complete() {
  local d=$out/$arch
  [ "$(cat "$out/.stamp" 2>/dev/null)" = "$(inputs_digest)" ] || return 1
  for f in docker-28.0.0.tgz registry jq docker-compose; do [ -s "$d/$f" ] || return 1; done
  for i in "${images[@]}"; do [ -s "$d/images/$i" ] || return 1; done
}

fetch_packages() {
  mkdir -p "$cache/debs"
  local missing=()
  for p in "${packages[@]}"; do
    compgen -G "$cache/debs/${p}_*.deb" >/dev/null || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  log "fetching ${missing[*]}"
  # Downloads as root into our own cache; apt's sandbox user could not write it.
  local apt=(apt-get -qq -o APT::Sandbox::User=root download)
  if ! (cd "$cache/debs" && "${apt[@]}" "${missing[@]}"); then
    log "package lists look stale; refreshing them once"
    apt-get update -qq
    (cd "$cache/debs" && "${apt[@]}" "${missing[@]}")
  fi
}

unpack_packages() {
  rm -rf "$stage"
  mkdir -p "$stage"
  for p in "${packages[@]}"; do
    dpkg-deb -x "$(compgen -G "$cache/debs/${p}_*.deb" | sort | tail -n 1)" "$stage"
  done
}

build_engine_archive() {
  local dir=$work/engine/docker
  mkdir -p "$dir"
  cp "$stage/usr/bin/docker" "$stage/usr/sbin/dockerd" "$stage/usr/sbin/docker-proxy" \
    "$stage/usr/bin/containerd" "$stage/usr/bin/containerd-shim-runc-v2" "$stage/usr/bin/ctr" \
    "$stage/usr/sbin/runc" "$dir/"
  cp "$stage/usr/bin/tini-static" "$dir/docker-init"
  chmod 0755 "$dir"/*
  tar -C "$work/engine" --owner=0 --group=0 -czf "$dest/docker-28.0.0.tgz" docker
}

build_compose() {
  local app=$work/compose
  mkdir -p "$app"
  cp -r "$stage/usr/lib/python3/dist-packages/compose" "$app/"
  cp "$helpers/compose-main.py" "$app/__main__.py"
  python3 -m zipapp "$app" -p /usr/bin/python3 -o "$dest/docker-compose"
  chmod 0755 "$dest/docker-compose"
}

# Copies programs from the unpacked packages into a root folder, with the
# shared libraries the host's dynamic linker finds for them.
add_programs() {
  local rootfs=$1
  shift
  local p lib
  for p in "$@"; do
    mkdir -p "$rootfs/$(dirname "$p")"
    cp -a "$stage/$p" "$rootfs/$p"
    [ -L "$stage/$p" ] && continue
    [ "$(head -c 4 "$stage/$p" | tail -c 3)" = ELF ] || continue
    for lib in $(ldd "$stage/$p" | grep -o '/[^ ]*' | sort -u); do
      [ -e "$rootfs$lib" ] && continue
      mkdir -p "$rootfs$(dirname "$lib")"
      cp -L "$lib" "$rootfs$lib"
    done
    if ldd "$stage/$p" | grep -q 'not found'; then
      log "shared libraries of $p are missing on this host:"
      ldd "$stage/$p" | grep 'not found' >&2
      return 1
    fi
  done
}

# A root folder with busybox as its shell and tools.
base_rootfs() {
  local rootfs=$1
  mkdir -p "$rootfs"/{bin,etc,tmp,run,root,var/tmp}
  chmod 1777 "$rootfs/tmp" "$rootfs/var/tmp"
  cp "$stage/bin/busybox" "$rootfs/bin/busybox"
  local applet
  for applet in $("$stage/bin/busybox" --list); do
    [ "$applet" = busybox ] || ln -sf busybox "$rootfs/bin/$applet"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$rootfs/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$rootfs/etc/group"
  printf 'hosts: files dns\n' >"$rootfs/etc/nsswitch.conf"
}

save_image() {
  local rootfs=$1 name=$2 config=$3
  python3 "$helpers/image-archive.py" "$rootfs" "${name/\#/:}" "$dest/images/$name" --config "$config"
}

build_busybox_image() {
  local rootfs=$work/img-busybox
  base_rootfs "$rootfs"
  save_image "$rootfs" "busybox#1.35" \
    '{"Env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"],"Cmd":["sh"]}'
}

build_mysql_image() {
  local rootfs=$work/img-mysql
  base_rootfs "$rootfs"
  add_programs "$rootfs" usr/sbin/mariadbd usr/bin/mariadb usr/bin/mariadb-admin \
    usr/bin/my_print_defaults usr/bin/mariadb-install-db usr/bin/resolveip
  mkdir -p "$rootfs/usr/share"
  cp -a "$stage/usr/share/mysql" "$rootfs/usr/share/"
  ln -sf mariadb "$rootfs/usr/bin/mysql"
  ln -sf mariadb-admin "$rootfs/usr/bin/mysqladmin"
  ln -sf mariadbd "$rootfs/usr/sbin/mysqld"
  mkdir -p "$rootfs/etc/mysql/conf.d" "$rootfs/var/lib/mysql" "$rootfs/run/mysqld" "$rootfs/usr/local/bin"
  cp "$helpers/mysql.cnf" "$rootfs/etc/mysql/my.cnf"
  install -m 0755 "$helpers/mysql-entrypoint.sh" "$rootfs/usr/local/bin/docker-entrypoint.sh"
  save_image "$rootfs" "mysql-amd64#8.0.37" '{
    "Env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"],
    "Entrypoint":["docker-entrypoint.sh"],
    "ExposedPorts":{"3306/tcp":{}},
    "Volumes":{"/var/lib/mysql":{}}}'
}

build_nginx_image() {
  local rootfs=$work/img-nginx
  base_rootfs "$rootfs"
  add_programs "$rootfs" usr/sbin/nginx
  mkdir -p "$rootfs/etc/nginx/conf.d" "$rootfs/var/lib/nginx" "$rootfs/var/log/nginx" \
    "$rootfs/usr/share/nginx/html"
  cp "$stage/etc/nginx/mime.types" "$rootfs/etc/nginx/"
  cp "$helpers/nginx.conf" "$rootfs/etc/nginx/nginx.conf"
  cp "$helpers/nginx-default.conf" "$rootfs/etc/nginx/conf.d/default.conf"
  echo '<html><body>korvanta nginx</body></html>' >"$rootfs/usr/share/nginx/html/index.html"
  save_image "$rootfs" "nginx-amd64#1.26-alpine" '{
    "Env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"],
    "Cmd":["nginx","-g","daemon off;"],
    "ExposedPorts":{"80/tcp":{},"443/tcp":{}}}'
}

main() {
  if bundle_complete; then
    log "$out/$arch is up to date"
    return 0
  fi
  fetch_packages

  stage=$cache/unpacked
  work=$(mktemp -d "${TMPDIR:-/tmp}/make-bundle.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  dest=$work/$arch
  mkdir -p "$dest/images"

  log "unpacking ${#packages[@]} packages"
  unpack_packages
  log "engine archive, registry, jq, docker-compose"
  build_engine_archive
  install -m 0755 "$stage/usr/bin/docker-registry" "$dest/registry"
  install -m 0755 "$stage/usr/bin/jq" "$dest/jq"
  build_compose
  log "images: ${images[*]}"
  build_busybox_image
  build_mysql_image
  build_nginx_image

  mkdir -p "$out"
  rm -rf "$out/$arch" "$out/.stamp"
  mv "$dest" "$out/$arch"
  inputs_digest >"$out/.stamp"
  log "bundle ready in $out/$arch"
}

main "$@"
