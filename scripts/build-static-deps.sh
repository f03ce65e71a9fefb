#!/usr/bin/env bash
# Builds the libraries that Debian ships without a usable static archive,
# from their Debian source packages, into one prefix per architecture:
#
#   $KV_DEPS_CACHE (default /var/cache/korvanta-deps)/
#     src/                 the fetched source packages (kept: the version
#                          fetched first stays pinned until the cache goes)
#     <arch>/include, lib  static archives for x86_64 and aarch64
#
#   bash scripts/build-static-deps.sh x86_64 [aarch64]
#
# Why each one is built here rather than taken from Debian:
#   curl       Debian's libcurl.a needs Kerberos and LDAP archives Debian does
#              not ship; ours has HTTP(S) with OpenSSL, zlib and c-ares (names
#              resolved from /etc/hosts and DNS without any NSS module)
#   libarchive Debian's archive pulls in libxml2 and with it ICU's 30 MB of
#              data; ours reads tar with gzip, xz and zstd through zlib,
#              liblzma and libzstd (Debian's static archives), so that no
#              compression is left to a program of the host
#   mariadb    Debian's libmariadb.a loads caching_sha2_password (MySQL 8's
#              default) as a shared plugin, which a static program cannot;
#              ours has the authentication plugins built in
#   yaml-cpp   Debian's -dev package cannot be installed for two
#              architectures at once
# OpenSSL, zlib, liblzma, libzstd, c-ares and GoogleTest come from Debian's own static archives
# (the :arm64 packages for aarch64).
#
# Sources come through a private apt configuration (deb-src twins of the
# host's Debian entries), so the host's apt setup is left alone. A library is
# rebuilt only when its source version or this script changes. Run as root.
set -euo pipefail
shopt -s inherit_errexit

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${KV_DEPS_CACHE:-/var/cache/korvanta-deps}"
jobs="${JOBS:-2}"

log() { echo "static-deps: $*"; }
die() { echo "static-deps: $*" >&2; exit 1; }

apt_private() {
  local cmd="$1"
  shift
  "$cmd" -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts="$cache/apt/sources.list.d" \
    -o Dir::State::Lists="$cache/apt/lists" \
    -o Dir::Cache="$cache/apt/cache" \
    -o APT::Sandbox::User=root "$@"
}

# deb-src entries for the Debian archives the host already uses.
write_source_list() {
  local dir="$cache/apt/sources.list.d" f out
  mkdir -p "$dir" "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial"
  rm -f "$dir"/*
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    out="$dir/$(basename "$f" .list)-src.list"
    grep -E '^deb[[:space:]]' "$f" | grep -F debian | sed 's/^deb[[:space:]]/deb-src /' >"$out" || true
    [[ -s "$out" ]] || rm -f "$out"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    grep -qi 'debian-archive-keyring' "$f" || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$dir/$(basename "$f")"
  done
  ls "$dir"/* >/dev/null 2>&1 || die "no Debian entry in the host's apt sources to fetch sources from"
}

# Fetches source package $1 once; prints its unpacked folder. Later runs use
# what was fetched first, so the build stays pinned to that version.
fetch_source() {
  local pkg="$1" dir
  dir="$(ls -1d "$cache/src/$pkg"/*/ 2>/dev/null | head -n 1 || true)"
  if [[ -n "$dir" ]]; then
    echo "${dir%/}"
    return
  fi
  if [[ ! -f "$cache/apt/.updated" ]]; then
    write_source_list
    apt_private apt-get -qq update >&2
    touch "$cache/apt/.updated"
  fi
  local dl="$cache/src/$pkg/.download" candidate fetched=""
  if [[ -f "$dl/.complete" ]]; then
    fetched=reuse
  fi
  # The newest version first; a mirror that lacks its files falls back to
  # the next one the lists name.
  for candidate in $([[ -n "$fetched" ]] || apt_private apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -Vru); do
    rm -rf "$dl" && mkdir -p "$dl"
    if (cd "$dl" && apt_private apt-get -qq source --download-only "$pkg=$candidate" >&2); then
      fetched="$candidate"
      touch "$dl/.complete"
      break
    fi
  done
  [[ -n "$fetched" ]] || die "cannot fetch the source package $pkg"
  local dsc version
  dsc="$(ls -1 "$dl"/*.dsc | head -n 1)"
  # Without the epoch: make cannot take a ':' in a path.
  version="$(sed -n 's/^Version: \([0-9]*:\)\{0,1\}//p' "$dsc")"
  if [[ "$pkg" == mariadb ]]; then
    # Only the client library of the server's source tree is needed:
    # unpack that folder from the upstream tarball (the full tree is 1 GB).
    local orig top
    orig="$(ls -1 "$dl"/*.orig.tar.* | grep -v '\.asc$' | head -n 1)"
    top="$(tar -tzf "$orig" | head -n 1 | cut -d/ -f1 || true)"
    mkdir -p "$cache/src/$pkg/$version"
    tar -xzf "$orig" -C "$cache/src/$pkg/$version" --strip-components=2 "$top/libmariadb"
  else
    (cd "$dl" && dpkg-source --no-check -x "$dsc" "$cache/src/$pkg/$version" >&2)
  fi
  echo "$pkg $version" >"$cache/src/$pkg/$version/.korvanta-version"
  rm -rf "$dl"
  echo "$cache/src/$pkg/$version"
}

toolchain_args() {
  case "$1" in
    x86_64) ;;
    aarch64) echo "-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchains/aarch64-linux-gnu.cmake" ;;
    *) die "unknown architecture $1 (x86_64 or aarch64)" ;;
  esac
}

# cmake_build NAME ARCH SRC_DIR ARGS...: configure, build and install into
# the architecture's prefix unless the same version was built already.
cmake_build() {
  local name="$1" arch="$2" src="$3"
  shift 3
  local prefix="$cache/$arch" version stamp
  # The options are part of the stamp: changing them rebuilds that library.
  version="$(cat "$src/.korvanta-version") $(echo "$*" | sha256sum | cut -c1-16)"
  stamp="$prefix/.built-$name"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$version" ]]; then
    return
  fi
  log "building $version for $arch"
  local bdir="$cache/build/$arch/$name"
  rm -rf "$bdir"
  mkdir -p "$bdir"
  # shellcheck disable=SC2046
  cmake -S "$src" -B "$bdir" -G "Unix Makefiles" $(toolchain_args "$arch") \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$bdir.log" 2>&1 || { tail -n 40 "$bdir.log"; die "$name: configure failed"; }
  cmake --build "$bdir" -j"$jobs" >>"$bdir.log" 2>&1 || { tail -n 40 "$bdir.log"; die "$name: build failed"; }
  cmake --install "$bdir" >>"$bdir.log" 2>&1 || { tail -n 40 "$bdir.log"; die "$name: install failed"; }
  # Keep the license text beside the archive for the release tarballs.
  mkdir -p "$prefix/licenses"
  local lic
  for lic in COPYING COPYING.LIB LICENSE; do
    [[ -f "$src/$lic" ]] && cp "$src/$lic" "$prefix/licenses/$name-$lic"
  done
  [[ -f "$src/debian/copyright" ]] && cp "$src/debian/copyright" "$prefix/licenses/$name-copyright"
  rm -rf "$bdir"
  echo "$version" >"$stamp"
}

build_arch() {
  local arch="$1" src
  mkdir -p "$cache/$arch"

  src="$(fetch_source yaml-cpp)"
  cmake_build yaml-cpp "$arch" "$src" -DYAML_BUILD_SHARED_LIBS=OFF \
    -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF

  src="$(fetch_source libarchive)"
  cmake_build libarchive "$arch" "$src" -DENABLE_TEST=OFF -DENABLE_TAR=OFF \
    -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_ZLIB=ON -DENABLE_BZip2=OFF \
    -DENABLE_LZMA=ON -DENABLE_ZSTD=ON -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_OPENSSL=OFF -DENABLE_NETTLE=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF \
    -DENABLE_CNG=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF -DENABLE_ICONV=OFF
  # libarchive installs its shared library whatever BUILD_SHARED_LIBS says.
  rm -f "$cache/$arch"/lib/libarchive.so*

  src="$(fetch_source curl)"
  cmake_build curl "$arch" "$src" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DENABLE_ARES=ON -DCURL_ZLIB=ON \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBPSL=OFF \
    -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_CA_FALLBACK=OFF -DOPENSSL_USE_STATIC_LIBS=ON -DENABLE_UNIX_SOCKETS=ON

  src="$(fetch_source mariadb)"
  cmake_build mariadb "$arch" "$src" -DWITH_UNIT_TESTS=OFF -DWITH_SSL=OPENSSL \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF -DREMOTEIO_PLUGIN_TYPE=OFF \
    -DWITH_EXTERNAL_ZLIB=ON -DWITH_CURL=OFF -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_CLIENT_ED25519=STATIC -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_DIALOG=OFF -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=OFF \
    -DCLIENT_PLUGIN_REMOTE_IO=OFF -DCLIENT_PLUGIN_PVIO_NPIPE=OFF -DCLIENT_PLUGIN_PVIO_SHMEM=OFF
  rm -f "$cache/$arch"/lib/mariadb/libmariadb.so*
}

(($#)) || set -- x86_64
for arch in "$@"; do
  build_arch "$arch"
done
