#!/usr/bin/env bash
# Runs one command inside a private sandbox, so that a test may install into
# /usr/local/bin, write /etc, /data and crontabs, bind fixed ports and start
# services as the tool does on a real host, without touching this machine.
#
#   bash tests/sandbox/run.sh CMD [ARGS...]
#
# Inside, the command sees:
#   - its own mount, network and pid namespaces; only loopback, brought up;
#   - the whole root file system as a copy-on-write overlay held in memory
#     (so /etc, /var/spool/cron, /root, /var/lib... can be written and renamed
#     into freely), with empty tmpfs folders over /usr/local/bin, /data, /run
#     and /tmp, and a fresh /proc, /sys and /dev/shm;
#   - the project's source, build and bundle folders and the working folder
#     bound read-write from the host (these are the only host paths a test
#     can change);
#   - the host's docker, dockerd, docker-compose, jq, registry and
#     docker-registry hidden, so that an install really installs: the
#     distribution packages that ship them are gone as if purged (their files,
#     the folders no other package lists, their records under
#     /var/lib/dpkg/info and their stanzas in /var/lib/dpkg/status removed
#     from the copy-on-write root only), and any other one found on PATH has
#     an empty non-executable file bound over it. A test that needs a
#     package-owned file writes the package's .list there itself;
#   - PATH=/usr/lib/kv-sandbox/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
#     where /usr/lib/kv-sandbox/bin holds
#       systemctl   a stand-in that starts a unit's ExecStart for real
#                   (see tests/sandbox/bin/systemctl for what it does),
#       apt apt-get dnf yum pacman rpm dpkg
#                   recorders: each call appends its arguments, joined by
#                   single spaces, as one line to /run/kv-recorder/<name>.log,
#                   prints /run/kv-recorder/<name>.out when that file exists,
#                   and exits with the number in /run/kv-recorder/<name>.exit
#                   (0 when absent).
#     systemctl also records its calls in /run/kv-recorder/systemctl.log.
# When the command ends, the pid namespace ends every process it started, the
# memory-held layers vanish, and the exit status is the command's.
#
# Knobs (environment):
#   KV_SOURCE_DIR   project checkout (default: the one holding this script)
#   KV_BUILD_DIR    build folder (default: $KV_SOURCE_DIR/build)
#   KV_BUNDLE_DIR   offline bundle (default: $KV_BUILD_DIR/bundle)
#   KV_SANDBOX_BINDS  more host paths, ':'-separated, bound read-write
#   KV_SANDBOX_WAIT   seconds systemctl waits for a service to answer (60)
#   KV_SANDBOX_DEBUG  1: trace this script and the systemctl stand-in
#   KV_SANDBOX_NETNS  a network namespace to join instead of a fresh one (a
#                     file that `unshare --net=FILE` bound), for a test that
#                     wires the sandbox to others itself; lo is still brought up
#   KV_SANDBOX_ID     name of the sandbox (default kv-sandbox-<pid>-<random>);
#                     set inside, so a test can tell it runs in the sandbox;
#                     the engine's containers get it as their cgroup parent
# All variables of the caller's environment reach the command, except PATH
# (replaced as above) and TMPDIR (set to /tmp).
#
# Must run as root. Needs unshare, mount (util-linux), ip (iproute2) and
# overlayfs.
set -euo pipefail
[[ "${KV_SANDBOX_DEBUG:-}" == 1 ]] && set -x

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
hidden_names=(docker dockerd docker-compose jq registry docker-registry)
sandbox_path=/usr/lib/kv-sandbox/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
recorded=(apt apt-get dnf yum pacman rpm dpkg)

die() { echo "sandbox: $*" >&2; exit 125; }

# ---------------------------------------------------------------------------
# Stage 3, inside the new root: network, hidden tools, then the command.
stage_inside() {
  local workdir="$1"; shift
  umount -l /.kv-old-root && rmdir /.kv-old-root
  ip link set lo up
  # What no package owned is still here: an empty file bound over each.
  local dir name path
  local blank=/usr/lib/kv-sandbox/hidden
  : >"$blank"
  chmod 0644 "$blank"
  while IFS= read -r dir; do
    for name in "${hidden_names[@]}"; do
      path="$dir/$name"
      if [[ -e "$path" && ! -d "$path" ]]; then
        mount --bind "$blank" "$(readlink -f "$path")"
      fi
    done
  done < <(host_path_dirs)
  unset KV_SANDBOX_HOST_PATH
  mkdir -p /run/kv-recorder /run/lock /var/run 2>/dev/null || true
  export PATH="$sandbox_path" TMPDIR=/tmp HOME=/root
  cd "$workdir" 2>/dev/null || cd /
  # bash as pid 1 reaps the services that systemctl leaves behind, so a
  # stopped service never lingers as a zombie.
  set +e
  "$@"
  local rc=$?
  exit "$rc"
}

# The host's PATH folders, as run.sh was started with, where the hidden
# programs are looked for: by both stages below.
host_path_dirs() {
  local IFS=:
  local dir
  for dir in $KV_SANDBOX_HOST_PATH; do
    [[ -n "$dir" && -d "$dir" ]] || continue
    case "$dir" in /usr/local/bin | /tmp | /run | /data | /usr/lib/kv-sandbox/*) continue ;; esac
    printf '%s\n' "$dir"
  done
}

# Run chrooted into the copy-on-write root before anything of the host is
# bound into it: every path, absolute links included, resolves inside the
# root, so what is removed here lands as a whiteout in the memory-held upper
# layer and the host's files and package database stay as they are.
# The packages owning a hidden program go as a purge would take them: their
# files, then their folders that no other package lists and that are empty,
# the links that enabled their units, their records under /var/lib/dpkg/info
# and their status stanzas. The programs, the tool's preflight (which reads
# the .list files) and dpkg-query then all see a host without them.
hide_packages() {
  local info=/var/lib/dpkg/info status=/var/lib/dpkg/status
  [[ -d "$info" ]] || return 0
  local -a wanted=() lists=() packages=() dirs=() kept=()
  local dir name path resolved list pkg f stem
  local -A removed=()
  while IFS= read -r dir; do
    for name in "${hidden_names[@]}"; do
      path="$dir/$name"
      [[ -e "$path" && ! -d "$path" ]] || continue
      resolved="$(readlink -f "$path")"
      wanted+=("$path" "$resolved")
      # Lists written before the merged /usr name /bin/x where PATH finds
      # /usr/bin/x, and the other way round.
      case "$resolved" in
        /usr/bin/* | /usr/sbin/*) wanted+=("${resolved#/usr}") ;;
        /bin/* | /sbin/*) wanted+=("/usr$resolved") ;;
      esac
    done
  done < <(host_path_dirs)
  ((${#wanted[@]})) || return 0
  mapfile -t lists < <(grep -lxF -f <(printf '%s\n' "${wanted[@]}") "$info"/*.list 2>/dev/null)
  ((${#lists[@]})) || return 0

  for list in "${lists[@]}"; do
    pkg="${list##*/}"
    packages+=("${pkg%.list}")
    while IFS= read -r path; do
      [[ "$path" == /?* ]] || continue
      # A folder, or a link to one such as /lib on a merged /usr, stays
      # until no package lists it.
      if [[ -d "$path" ]]; then
        dirs+=("$path")
      else
        rm -f -- "$path"
        removed["$path"]=1
      fi
    done <"$list"
  done
  # The links that enabled their units, as a purge takes them.
  for f in /etc/systemd/system/*.wants/*; do
    [[ -L "$f" && -n "${removed[$(readlink "$f")]:-}" ]] && rm -f -- "$f"
  done
  for pkg in "${packages[@]}"; do
    for f in "$info/$pkg".*; do
      stem="${f##*/}"
      [[ "${stem%.*}" == "$pkg" ]] && rm -f -- "$f"
    done
  done
  if ((${#dirs[@]})); then
    mapfile -t kept < <(grep -hxF -f <(printf '%s\n' "${dirs[@]}") "$info"/*.list 2>/dev/null | sort -u)
    local -A keep=()
    for dir in "${kept[@]}"; do keep["$dir"]=1; done
    # Deepest first, so that a folder emptied by its child's removal goes too.
    while IFS= read -r dir; do
      [[ -n "${keep[$dir]:-}" || -L "$dir" ]] || rmdir -- "$dir" 2>/dev/null || true
    done < <(printf '%s\n' "${dirs[@]}" | sort -u | awk '{ print gsub("/", "/"), $0 }' | sort -rn -k1,1 | cut -d' ' -f2-)
  fi
  if [[ -f "$status" ]]; then
    awk -v hide=" ${packages[*]} " '
      BEGIN { RS = ""; ORS = "\n\n" }
      {
        name = ""; arch = ""
        n = split($0, line, "\n")
        for (i = 1; i <= n; i++) {
          if (line[i] ~ /^Package: /) name = substr(line[i], 10)
          if (line[i] ~ /^Architecture: /) arch = substr(line[i], 15)
        }
        if (index(hide, " " name " ") || index(hide, " " name ":" arch " ")) next
        print
      }' "$status" >"$status.kv-sandbox" && mv -f "$status.kv-sandbox" "$status"
  fi
}

# Folders that must stay private (copy-on-write or empty) inside; a host
# folder is bound only when it is none of them and holds none of them, so a
# command started from / or /tmp cannot open the host's root or /tmp.
private_dirs=(/ /etc /usr /usr/local /usr/local/bin /usr/bin /usr/sbin /usr/lib /var /var/spool
  /var/spool/cron /data /run /tmp /root /home /proc /sys /dev /bin /sbin /lib /lib64 /boot /opt /srv /mnt /media)
bindable() {
  local path p
  path="$(readlink -f "$1")"
  for p in "${private_dirs[@]}"; do
    [[ "$path" == "$p" ]] && return 1
    [[ "$p" == "$path"/* ]] && return 1
  done
  return 0
}

# ---------------------------------------------------------------------------
# Stage 2, pid 1 of the new namespaces, still in the host's root: build the
# overlay root and its mounts, then enter it.
stage_namespace() {
  local state="$1" workdir="$2"; shift 2
  local root="$state/root"
  mount -t tmpfs -o mode=0700 kv-sandbox "$state"
  mkdir -p "$state/upper" "$state/work" "$root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$state/upper,workdir=$state/work" "$root"

  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  if [[ -d /sys/fs/cgroup ]]; then mount --rbind /sys/fs/cgroup "$root/sys/fs/cgroup"; fi
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
  # Before any host folder is bound in (hide_packages needs /proc and /dev).
  chroot "$root" /bin/bash -c "hidden_names=(${hidden_names[*]}); $(declare -f host_path_dirs hide_packages); hide_packages" ||
    die "could not hide the host's packages of ${hidden_names[*]}"

  local d
  for d in /usr/local/bin /data /run /tmp; do
    mkdir -p "$root$d"
    mount -t tmpfs -o mode=0755 kv-sandbox "$root$d"
  done
  chmod 1777 "$root/tmp"
  # /var/run is a link to /run on Debian; keep it pointing into the new /run.

  # Real host folders the command may write: bound after the tmpfs folders so
  # that one lying under /tmp or /run stays visible.
  local bind
  local IFS_old="$IFS"
  IFS=:
  local binds=($KV_SANDBOX_BIND_LIST)
  IFS="$IFS_old"
  for bind in "${binds[@]}"; do
    [[ -n "$bind" && -e "$bind" ]] || continue
    if ! bindable "$bind"; then
      echo "sandbox: not binding $bind from the host: it would expose a folder the sandbox keeps private" >&2
      continue
    fi
    if [[ -d "$bind" ]]; then mkdir -p "$root$bind"; else mkdir -p "$(dirname "$root$bind")"; touch "$root$bind"; fi
    mount --rbind "$bind" "$root$bind"
  done
  unset KV_SANDBOX_BIND_LIST

  mkdir -p "$root/usr/lib/kv-sandbox/bin"
  cp "$here/bin/systemctl" "$root/usr/lib/kv-sandbox/bin/systemctl"
  local r
  for r in "${recorded[@]}"; do
    cp "$here/bin/recorder" "$root/usr/lib/kv-sandbox/bin/$r"
  done
  chmod 0755 "$root/usr/lib/kv-sandbox/bin/"*
  cp "$here/run.sh" "$root/usr/lib/kv-sandbox/run.sh"
  # The marker that tests which change the host require: it exists only in
  # this copy-on-write root, never on the host, and names this sandbox.
  printf '%s\n' "$KV_SANDBOX_ID" >"$root/usr/lib/kv-sandbox/marker"

  # pivot_root, not a plain chroot: the engine's containers must find this
  # root as the root of the mount namespace, or `docker exec` (and so every
  # health check) would enter the host's file system instead of the
  # container's.
  cd "$root"
  mkdir -p .kv-old-root
  pivot_root . .kv-old-root
  exec chroot . /bin/bash /usr/lib/kv-sandbox/run.sh --kv-stage-inside "$workdir" "$@"
}

# ---------------------------------------------------------------------------
# Stage 1, on the host: private state folder, namespaces, clean-up.
stage_host() {
  (($# > 0)) || die "usage: run.sh CMD [ARGS...]"
  [[ "$(id -u)" == 0 ]] || die "must run as root"
  command -v unshare >/dev/null || die "unshare not found (util-linux)"
  command -v ip >/dev/null || die "ip not found (iproute2)"

  local source_dir="${KV_SOURCE_DIR:-$(cd "$here/../.." && pwd)}"
  local build_dir="${KV_BUILD_DIR:-$source_dir/build}"
  local bundle_dir="${KV_BUNDLE_DIR:-$build_dir/bundle}"
  export KV_SOURCE_DIR="$source_dir" KV_BUILD_DIR="$build_dir" KV_BUNDLE_DIR="$bundle_dir"

  local binds="$source_dir:$build_dir:$bundle_dir:$PWD"
  # The command itself, when given by path, must stay reachable: elsewhere
  # the copy-on-write root shows it already, but not under the empty folders.
  if [[ "$1" == */* && -e "$1" ]]; then
    local cmd_dir
    cmd_dir="$(cd "$(dirname "$1")" && pwd -P)"
    case "$cmd_dir/" in /tmp/* | /run/* | /data/* | /usr/local/bin/*) binds+=":$cmd_dir" ;; esac
  fi
  [[ -n "${KV_SANDBOX_BINDS:-}" ]] && binds+=":$KV_SANDBOX_BINDS"
  export KV_SANDBOX_BIND_LIST="$binds"
  export KV_SANDBOX_HOST_PATH="$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
  # Each sandbox gets its own cgroup parent for its containers, removed below.
  export KV_SANDBOX_ID="${KV_SANDBOX_ID:-kv-sandbox-$$-$RANDOM}"

  local state
  state="$(mktemp -d "${TMPDIR:-/tmp}/kv-sandbox.XXXXXX")"
  local -a join=() net=(--net)
  if [[ -n "${KV_SANDBOX_NETNS:-}" ]]; then
    join=(nsenter "--net=$KV_SANDBOX_NETNS")
    net=()
  fi
  local rc=0
  "${join[@]}" unshare --mount "${net[@]}" --pid --fork --kill-child --mount-proc --propagation private \
    /bin/bash "$here/run.sh" --kv-stage-namespace "$state" "$PWD" "$@" || rc=$?
  cleanup_cgroups "$KV_SANDBOX_ID"
  rmdir "$state" 2>/dev/null || true
  return "$rc"
}

# Containers of the sandbox's engine leave empty cgroup folders on the host's
# hierarchies when the namespace ends; remove them. The folder named after the
# sandbox sits below the cgroup of whoever started it, which differs between
# hierarchies (memory may be nested deeper than cpu).
cleanup_cgroups() {
  local id="$1" tries
  [[ -n "$id" && -d /sys/fs/cgroup ]] || return 0
  local -a tops
  mapfile -t tops < <(find /sys/fs/cgroup -mindepth 1 -maxdepth 8 -type d -name "$id" 2>/dev/null)
  ((${#tops[@]})) || return 0
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    find "${tops[@]}" -depth -type d -exec rmdir {} + 2>/dev/null || true
    local left=0 t
    for t in "${tops[@]}"; do [[ -d "$t" ]] && left=1; done
    ((left)) || break
    sleep 0.2
  done
}

case "${1:-}" in
  --kv-stage-namespace) shift; stage_namespace "$@" ;;
  --kv-stage-inside) shift; stage_inside "$@" ;;
  *) trap 'exit 130' INT TERM; stage_host "$@" ;;
esac
