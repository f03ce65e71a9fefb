#!/usr/bin/env bash
# Installs what building, testing and the demo need, once. Idempotent: only
# missing packages are installed, and apt's lists are refreshed only then.
# Then builds the libraries Debian ships no usable static archive of
# (scripts/build-static-deps.sh), for x86_64 and aarch64, also once.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

packages=(
  # build
  build-essential cmake pkg-config ccache dpkg-dev
  libcli11-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev nettle-dev zlib1g-dev libarchive-dev libmariadb-dev
  # xz and zstd for libarchive and zstd layers, read in-process
  liblzma-dev libzstd-dev
  libgtest-dev libgmock-dev googletest
  # the static build: c-ares for curl's resolver (no NSS modules needed)
  libc-ares-dev
  # the aarch64 build: cross toolchain, the emulator its tests run under, and
  # the target's static archives through Debian multiarch
  crossbuild-essential-arm64 qemu-user-static
  libssl-dev:arm64 nettle-dev:arm64 zlib1g-dev:arm64 libc-ares-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  liblzma-dev:arm64 libzstd-dev:arm64
  # tests and the demo: real servers on loopback and the sandbox
  nginx-light mariadb-server cron curl aria2 busybox-static iproute2 util-linux
  # the postgres test image is made of these binaries
  postgresql-15 postgresql-client-15
  # the image tools whose archives the offline load must take as they are
  skopeo podman umoci
  # dockerd sets up its bridge network and published ports through iptables
  iptables
  # docker-compose's Python modules, for the bundle's docker-compose
  python3 python3-yaml python3-docker python3-dockerpty python3-docopt
  python3-jsonschema python3-texttable python3-websocket python3-dotenv
  python3-distro python3-requests python3-paramiko python3-cached-property
  python3-distutils
  # the bundle's engine, registry and jq are Debian builds copied out of
  # their packages: the shared libraries they link against
  libdevmapper1.02.1 libseccomp2 libjq1 libonig5
  # htpasswd, for test registries with authentication
  apache2-utils
  # the Ansible collection: its linter, and the fleet test's controller and
  # sandboxed hosts reached over SSH
  ansible-core ansible-lint openssh-server openssh-client
  # the distribution's own engine, registry and compose: the sandbox must
  # hide them so that the tool's installs really install, and the tests and
  # the demo prove it on a host that has them (their services never start
  # here: see the policy below)
  docker.io docker-registry docker-compose
)

# Units that the packages above enable on a systemd host: the tests start
# their own engine and registry, so none of these is left to start at boot
# when this script installed its package.
service_units() {
  case "$1" in
    docker.io) echo docker.service docker.socket ;;
    containerd) echo containerd.service ;;
    docker-registry) echo docker-registry.service ;;
  esac
}

# The :arm64 packages need the architecture known to dpkg.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: dpkg does not know arm64 yet; run as root to add it" >&2
    exit 1
  fi
  dpkg --add-architecture arm64
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The packages with services, as they were before (containerd comes with
  # docker.io).
  fresh_units=()
  for p in docker.io containerd docker-registry; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      read -r -a units <<<"$(service_units "$p")"
      fresh_units+=("${units[@]}")
    fi
  done
  # Keep package services from starting on the host while installing: tests
  # start their own. invoke-rc.d and deb-systemd-invoke ask policy-rc.d; one
  # that refuses every start stands in for whatever policy the host has,
  # which is put back however the install ends.
  policy=/usr/sbin/policy-rc.d
  saved_policy=""
  if [ -e "$policy" ]; then
    saved_policy="$(mktemp "$policy.install-deps.XXXXXX")"
    cp -p "$policy" "$saved_policy"
  fi
  restore_policy() {
    if [ -n "$saved_policy" ]; then mv -f "$saved_policy" "$policy"; else rm -f "$policy"; fi
  }
  trap restore_policy EXIT
  trap 'exit 130' INT TERM
  printf '#!/bin/sh\n# install-deps: no service starts during the install\nexit 101\n' >"$policy.install-deps"
  chmod 755 "$policy.install-deps"
  mv -f "$policy.install-deps" "$policy"
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  restore_policy
  trap - EXIT INT TERM
  # On a systemd host the packages also enabled their units for the next
  # boot; only those of packages installed just now are disabled again.
  if ((${#fresh_units[@]})) && [ -d /run/systemd/system ]; then
    systemctl disable --quiet "${fresh_units[@]}" 2>/dev/null || true
  fi
fi

bash "$here/build-static-deps.sh" x86_64 aarch64
