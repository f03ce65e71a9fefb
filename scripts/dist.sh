#!/usr/bin/env bash
# Release tarballs of the static executables (make dist):
#
#   dist/korvanta-VERSION-linux-x86_64.tar.gz    korvanta (stripped), korvanta.1,
#   dist/korvanta-VERSION-linux-aarch64.tar.gz   README.md, licenses/ of every
#                                                library linked in
#   dist/korvanta-VERSION-linux-ARCH.debug       the debug information, which the
#                                                stripped executable names in its
#                                                .gnu_debuglink
#   dist/SHA256SUMS
#
#   bash scripts/dist.sh X86_64_BUILD_DIR AARCH64_BUILD_DIR
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="${KV_DEPS_CACHE:-/var/cache/korvanta-deps}"
dist="$root/dist"
max_size=$((15 * 1024 * 1024))

die() { echo "dist: $*" >&2; exit 1; }

(($# == 2)) || die "usage: dist.sh X86_64_BUILD_DIR AARCH64_BUILD_DIR"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt")"
[[ -n "$version" ]] || die "no project version in $1/CMakeCache.txt"

# The Debian packages whose code is linked in from their static archives or
# headers; their copyright files carry the license texts. The C and C++
# runtimes are among them.
debian_licenses=(libc6 libstdc++-12-dev libgcc-s1 libssl-dev libnettle8 zlib1g libc-ares2 libcli11-dev
  nlohmann-json3-dev libfmt-dev)

# The manual page, written by the executable from its own command tree (the
# same tree on both architectures, so the x86_64 build's executable writes it
# for both).
manual() {
  local build="$1" page="$2"
  [[ -x "$build/korvanta" ]] || die "$build/korvanta is missing"
  "$build/korvanta" __man >"$page" || die "korvanta __man failed"
  if command -v groff >/dev/null; then
    local warnings
    warnings="$(groff -man -ww -z "$page" 2>&1)"
    [[ -z "$warnings" ]] || die "korvanta.1: $warnings"
  fi
}

package() {
  local arch="$1" build="$2" tools="$3"
  local name="korvanta-$version-linux-$arch"
  local stage="$dist/.stage/$name"
  [[ -x "$build/korvanta" ]] || die "$build/korvanta is missing"
  rm -rf "$stage"
  mkdir -p "$stage/licenses"

  "${tools}objcopy" --only-keep-debug "$build/korvanta" "$dist/$name.debug"
  "${tools}objcopy" --strip-all "$build/korvanta" "$stage/korvanta"
  chmod 0644 "$dist/$name.debug"
  (cd "$dist" && "${tools}objcopy" --add-gnu-debuglink="$name.debug" "$stage/korvanta")
  chmod 0755 "$stage/korvanta"
  local size
  size="$(stat -c %s "$stage/korvanta")"
  ((size <= max_size)) || die "$name: stripped executable is $size bytes, over $max_size"

  cp "$root/README.md" "$dist/.stage/korvanta.1" "$stage/"
  cp "$deps/$arch"/licenses/* "$stage/licenses/"
  local pkg
  for pkg in "${debian_licenses[@]}"; do
    [[ -f "/usr/share/doc/$pkg/copyright" ]] || die "no copyright file for $pkg"
    cp "/usr/share/doc/$pkg/copyright" "$stage/licenses/$pkg-copyright"
  done

  tar -C "$dist/.stage" --owner=0 --group=0 --numeric-owner -czf "$dist/$name.tar.gz" "$name"
  echo "dist: $name.tar.gz (executable $((size / 1024)) KiB)"
}

rm -rf "$dist"
mkdir -p "$dist/.stage"
manual "$1" "$dist/.stage/korvanta.1"
package x86_64 "$1" ""
package aarch64 "$2" aarch64-linux-gnu-
rm -rf "$dist/.stage"
(cd "$dist" && sha256sum -- *.tar.gz *.debug >SHA256SUMS)
echo "dist: $dist/SHA256SUMS"
