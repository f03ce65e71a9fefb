#!/usr/bin/env bash
# The Ansible collection in ansible/ against three hosts, over real SSH:
#
#   1. the rollout playbook installs all three offline: each host's local
#      registry holds every image of the bundle, and each host's report
#      comes back as facts with every check passed;
#   2. the same run again changes nothing on any host, nor does a dry run
#      (--check) predict a change, and the report module answers in check
#      mode;
#   3. with a damaged image archive in one host's bundle, that host fails
#      with the tool's error line naming the file, and the other two succeed;
#      under a SHA256SUMS, the same damage stops the host before the install;
#   4. state=absent leaves every host as it was before the first run.
#
# Each host is tests/sandbox/run.sh running tests/fleet/host.sh (sshd) in a
# network namespace this test makes and wires to its controller with a veth
# pair; the controller (ansible-playbook, ssh) runs in network, mount and pid
# namespaces of its own, so no address, route or process of this machine is
# touched, and ending the controller ends every host. Keys, known_hosts,
# Ansible's home and the inventory live in the test's temporary folder.
#
# Needs root, ansible-core, openssh-server, KV_BUILD_DIR (holding korvanta
# and its CMakeCache.txt) and the bundle of `make bundle` (KV_BUNDLE_DIR).
# KV_FLEET_KEEP=1 keeps the temporary folder.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="${KV_SOURCE_DIR:-$(cd "$here/../.." && pwd)}"
build_dir="${KV_BUILD_DIR:-$source_dir/build}"
bundle_dir="${KV_BUNDLE_DIR:-$build_dir/bundle}"
export KV_SOURCE_DIR="$source_dir" KV_BUILD_DIR="$build_dir" KV_BUNDLE_DIR="$bundle_dir"
hosts=(kv1 kv2 kv3)
workdir=/opt/korvanta

die() { echo "fleet: $*" >&2; exit 2; }

# --- on this machine: a temporary folder, then the controller's namespaces --
if [[ "${1:-}" != --controller ]]; then
  [[ "$(id -u)" == 0 ]] || die "must run as root"
  for tool in ansible-playbook ssh ssh-keygen /usr/sbin/sshd unshare nsenter ip python3; do
    command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
  done
  [[ -x "$build_dir/korvanta" ]] || die "$build_dir/korvanta is missing"
  [[ -d "$bundle_dir/x86_64/images" ]] || die "no bundle in $bundle_dir (make bundle)"
  work="$(mktemp -d "${TMPDIR:-/tmp}/kv-fleet.XXXXXX")"
  # KV_FLEET_KEEP=1 keeps the folder (logs, inventory, keys) for a look after a failure.
  if [[ "${KV_FLEET_KEEP:-}" == 1 ]]; then
    echo "fleet: keeping $work"
  else
    trap 'rm -rf "$work"' EXIT
  fi
  rc=0
  unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private \
    /bin/bash "${BASH_SOURCE[0]}" --controller "$work" || rc=$?
  exit "$rc"
fi

# --- inside the controller's namespaces --------------------------------------
work="$2"
ip link set lo up

failures=0
fail() {
  failures=$((failures + 1))
  echo "FAIL: $*" >&2
}

address_of() { echo "192.0.2.$((4 * $1 + 2))"; } # host n: 192.0.2.(4n+2)/30

# A release as `make dist` names and lays it out, made from the build's
# executable.
make_dist() {
  local version name
  version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
  [[ -n "$version" ]] || die "no project version in $build_dir/CMakeCache.txt"
  name="korvanta-$version-linux-x86_64"
  mkdir -p "$work/dist/.stage/$name"
  # Stripped, as the release ships it.
  objcopy --strip-all "$build_dir/korvanta" "$work/dist/.stage/$name/korvanta"
  chmod 0755 "$work/dist/.stage/$name/korvanta"
  tar -C "$work/dist/.stage" -czf "$work/dist/$name.tar.gz" "$name"
  rm -rf "$work/dist/.stage"
  (cd "$work/dist" && sha256sum -- *.tar.gz >SHA256SUMS)
}

# The bundle without its large database images, with a SHA256SUMS; a copy
# of it where one image archive is cut short and no SHA256SUMS vouches for
# the files, as a bundle damaged in transit and repacked would look; and
# that damaged copy with the good bundle's SHA256SUMS.
damaged_image="nginx#1.26-alpine"
make_bundles() {
  local good="$work/bundle/x86_64" bad="$work/bundle-damaged/x86_64" f
  mkdir -p "$good/images"
  for f in "$bundle_dir"/x86_64/*; do
    [[ -f "$f" && "$(basename "$f")" != SHA256SUMS ]] || continue
    cp -al "$f" "$good/" 2>/dev/null || cp -a "$f" "$good/"
  done
  for f in "$bundle_dir"/x86_64/images/*; do
    case "$(basename "$f")" in mysql*) continue ;; esac
    cp -al "$f" "$good/images/" 2>/dev/null || cp -a "$f" "$good/images/"
  done
  (cd "$good" && find . -type f ! -name SHA256SUMS | sed 's#^\./##' | sort | xargs -d '\n' sha256sum >SHA256SUMS)
  mkdir -p "$bad"
  cp -al "$good/." "$bad/" 2>/dev/null || cp -a "$good/." "$bad/"
  rm -f "$bad/SHA256SUMS" "$bad/images/$damaged_image"
  head -c 300000 "$good/images/$damaged_image" >"$bad/images/$damaged_image"
  # The same damage under the good bundle's SHA256SUMS.
  mkdir -p "$work/bundle-listed"
  cp -al "$work/bundle-damaged/x86_64" "$work/bundle-listed/" 2>/dev/null || cp -a "$work/bundle-damaged/x86_64" "$work/bundle-listed/"
  cp "$good/SHA256SUMS" "$work/bundle-listed/x86_64/"
}

start_hosts() {
  ssh-keygen -q -t ed25519 -N '' -C kv-fleet-controller -f "$work/client_key"
  : >"$work/known_hosts"
  local n dir address
  for n in 1 2 3; do
    dir="$work/host$n"
    address="$(address_of "$n")"
    mkdir -p "$dir"
    ssh-keygen -q -t ed25519 -N '' -C "kv$n" -f "$dir/ssh_host_ed25519_key"
    cp "$work/client_key.pub" "$dir/authorized_keys"
    echo "$address $(cut -d' ' -f1,2 "$dir/ssh_host_ed25519_key.pub")" >>"$work/known_hosts"
    mkfifo "$dir/stop"
    # The host's network namespace, bound to a file so the sandbox can join it.
    touch "$dir/netns"
    unshare --net="$dir/netns" true
    ip link add "kvfleet$n" type veth peer name eth0 netns "$dir/netns"
    ip addr add "192.0.2.$((4 * n + 1))/30" dev "kvfleet$n"
    ip link set "kvfleet$n" up
    nsenter --net="$dir/netns" ip addr add "$address/30" dev eth0
    nsenter --net="$dir/netns" ip link set eth0 up
    (cd "$dir" && KV_SANDBOX_NETNS="$dir/netns" KV_SANDBOX_BINDS="$dir" KV_SANDBOX_ID="kv-fleet-$$-$n" \
      exec bash "$source_dir/tests/sandbox/run.sh" bash "$here/host.sh" "$dir" "$address") >"$dir/host.log" 2>&1 &
    echo $! >"$dir/pid"
  done
  cat >"$work/ssh_config" <<EOF
Host *
  User root
  IdentityFile $work/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
EOF
  local tries
  for n in 1 2 3; do
    for ((tries = 0; tries < 120; tries++)); do
      on_host "$n" true 2>/dev/null && break
      sleep 0.5
    done
    on_host "$n" true || { cat "$work/host$n/host.log" >&2; die "host kv$n does not answer over SSH"; }
  done
}

stop_hosts() {
  local n
  for n in 1 2 3; do
    [[ -p "$work/host$n/stop" ]] || continue
    timeout 10 bash -c 'echo stop >"$1"' _ "$work/host$n/stop" || true
    wait "$(cat "$work/host$n/pid")" 2>/dev/null || true
  done
}

on_host() {
  local n="$1"
  shift
  ssh -F "$work/ssh_config" "$(address_of "$n")" "$@"
}

setup_ansible() {
  export HOME="$work/home"
  mkdir -p "$HOME" "$work/collections/ansible_collections/korvanta" "$work/facts"
  ln -s "$source_dir/ansible" "$work/collections/ansible_collections/korvanta/fleet"
  cat >"$work/ansible.cfg" <<EOF
[defaults]
collections_path = $work/collections
local_tmp = $HOME/.ansible/tmp
retry_files_enabled = false
forks = 3
nocolor = true

[ssh_connection]
pipelining = true
EOF
  export ANSIBLE_CONFIG="$work/ansible.cfg"
  cat >"$work/inventory.yml" <<EOF
korvanta:
  hosts:
    kv1: {ansible_host: $(address_of 1), korvanta_app_steps: [create, init], korvanta_backup_schedule: daily}
    kv2: {ansible_host: $(address_of 2)}
    kv3: {ansible_host: $(address_of 3)}
  vars:
    ansible_user: root
    ansible_become: false
    ansible_python_interpreter: /usr/bin/python3
    ansible_ssh_common_args: -F $work/ssh_config
    korvanta_dist_dir: $work/dist
    korvanta_bundle_dir: $work/bundle
    korvanta_controller_cache: $work/cache
    korvanta_workdir: $workdir
    korvanta_images: [$(cd "$work/bundle/x86_64/images" && ls | sed 's/.*/"&"/' | paste -sd, -)]
EOF
  local kind
  for kind in damaged listed; do
    printf 'korvanta:\n  hosts:\n    kv3: {korvanta_bundle_dir: %s}\n' "$work/bundle-$kind" >"$work/$kind.yml"
  done
  # The rollout, then each host's report facts kept on the controller.
  cat >"$work/site.yml" <<EOF
- name: Roll out
  ansible.builtin.import_playbook: korvanta.fleet.rollout
- name: Keep each host's report
  hosts: korvanta
  gather_facts: false
  tasks:
    - name: Write the facts
      ansible.builtin.copy:
        content: "{{ korvanta_report | to_json }}"
        dest: "$work/facts/{{ inventory_hostname }}.json"
        mode: "0644"
      delegate_to: localhost
      # The test's own bookkeeping: the recap's changed count is the role's.
      changed_when: false
EOF
}

# run_playbook NAME ARGS...: the output goes to $work/NAME.log.
run_playbook() {
  local name="$1" rc=0 start=$SECONDS
  shift
  ansible-playbook -i "$work/inventory.yml" "$@" >"$work/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$name.rc"
  echo "fleet: $name run: $((SECONDS - start)) s"
}

# recap LOG HOST FIELD: the number after FIELD= in the host's PLAY RECAP line.
recap() {
  sed -n "s/^$2[[:space:]]*:.*[[:space:]]$3=\([0-9]*\).*/\1/p" "$1" | tail -n 1
}

expect_recap() { # expect_recap RUN HOST FIELD VALUE
  local got
  got="$(recap "$work/$1.log" "$2" "$3")"
  [[ "$got" == "$4" ]] || fail "$1: $2 has $3=${got:-none}, expected $4"
}

expect_rc() {
  local got
  got="$(cat "$work/$1.rc")"
  [[ "$got" == "$2" ]] || fail "$1: ansible-playbook exited $got, expected $2"
}

# Every image archive of the bundle, as name:tag, is in the host's registry.
expect_registry_images() {
  local n="$1" f name tag tags
  for f in "$work/bundle/x86_64/images"/*; do
    f="$(basename "$f")"
    name="${f%%#*}"
    tag="${f#*#}"
    tags="$(on_host "$n" curl -fsS "http://127.0.0.1:5000/v2/$name/tags/list" 2>/dev/null || true)"
    python3 -c 'import json,sys; sys.exit(0 if sys.argv[2] in (json.loads(sys.argv[1] or "{}").get("tags") or []) else 1)' \
      "$tags" "$tag" || fail "kv$n: registry lacks $name:$tag (tags/list: ${tags:-no answer})"
  done
}

# The report facts a host sent back: every check passed, every platform
# component installed, every bundle image listed.
expect_report_facts() {
  local n="$1" facts="$work/facts/kv$n.json"
  [[ -s "$facts" ]] || { fail "kv$n: no report facts came back"; return; }
  python3 - "$facts" "$work/bundle/x86_64/images" "kv$n" <<'PY' || fail "kv$n: report facts (above)"
import json, os, sys
doc = json.load(open(sys.argv[1]))
problems = []
if doc.get("ok") is not True:
    problems.append("ok is not true: %s" % [c for c in doc.get("checks", []) if not c.get("ok")])
installed = {c["name"] for c in doc.get("components", []) if c.get("installed")}
for name in ("docker", "docker-compose", "registry", "jq"):
    if name not in installed:
        problems.append("%s not installed" % name)
images = {(i.get("name"), i.get("version")) for i in doc.get("images", [])}
for archive in os.listdir(sys.argv[2]):
    name, tag = archive.split("#", 1)
    if not any(n == name or n.endswith("/" + name) for n, v in images if v == tag):
        problems.append("image %s:%s not reported (images: %s)" % (name, tag, sorted(images)))
for p in problems:
    print("%s: %s" % (sys.argv[3], p), file=sys.stderr)
sys.exit(1 if problems else 0)
PY
}

# What a host looked like before the first run, to compare after removal.
host_state() {
  on_host "$1" 'ls -A /usr/local/bin; ls /etc/systemd/system 2>/dev/null | grep -E "^(docker|registry|korvanta-backup)\.(service|timer)$";
    test -e /etc/docker && echo /etc/docker; test -e '"$workdir"' && echo '"$workdir"';
    sha256sum /etc/profile; test -e /etc/profile.bak && sha256sum /etc/profile.bak; crontab -l 2>/dev/null;
    for p in dockerd containerd registry docker-registry; do pgrep -x "$p" >/dev/null && echo "$p running"; done; true'
}

# Each stage builds on the one before: after a failed stage, its log and the
# failures are the story, and the stages after it would only repeat them.
checkpoint() {
  ((failures)) || return 0
  echo "----- $1.log (end)" >&2
  tail -n 80 "$work/$1.log" >&2
  echo "fleet: $failures failure(s), stopped after the $1 stage" >&2
  exit 1
}

trap 'stop_hosts' EXIT
make_dist
make_bundles
start_hosts
setup_ansible
for n in 1 2 3; do host_state "$n" >"$work/host$n/before"; done

# 1. A fresh install on every host.
run_playbook install "$work/site.yml"
expect_rc install 0
for n in 1 2 3; do
  expect_recap install "kv$n" failed 0
  [[ "$(recap "$work/install.log" "kv$n" changed)" -gt 0 ]] 2>/dev/null || fail "install: kv$n reported no change"
  expect_registry_images "$n"
  expect_report_facts "$n"
done
# The application scaffold, asked of kv1 only, with its generated password.
on_host 1 "grep -q 'MYSQL_ROOT_PASSWORD: \"[^\"]' $workdir/docker-compose.yml" ||
  fail "install: kv1 has no application scaffold with a database password"
on_host 2 test ! -e "$workdir/docker-compose.yml" || fail "install: kv2 got an application it was not asked for"
# The backup schedule, asked of kv1 only.
on_host 1 "grep -qx 'OnCalendar=daily' /etc/systemd/system/korvanta-backup.timer" ||
  fail "install: kv1 has no daily backup timer"
on_host 2 test ! -e /etc/systemd/system/korvanta-backup.timer || fail "install: kv2 got a backup timer it was not asked for"
checkpoint install

# 2. Nothing left to do.
rm -f "$work/facts"/*
run_playbook again "$work/site.yml"
expect_rc again 0
for n in 1 2 3; do
  expect_recap again "kv$n" changed 0
  expect_recap again "kv$n" failed 0
  expect_report_facts "$n"
done
# A dry run of the same finds nothing to do either.
run_playbook check "$work/site.yml" --check
expect_rc check 0
for n in 1 2 3; do
  expect_recap check "kv$n" changed 0
  expect_recap check "kv$n" failed 0
done
# The report module alone, as an operator reads the facts, in check mode.
rm -f "$work/facts"/*
ansible korvanta -i "$work/inventory.yml" --check -m korvanta.fleet.report -a "workdir=$workdir" \
  --tree "$work/tree" >"$work/report.log" 2>&1 || fail "report: the ad-hoc report failed (report.log)"
for n in 1 2 3; do
  python3 -c 'import json,sys; json.dump(json.load(open(sys.argv[1]))["ansible_facts"]["korvanta_report"], open(sys.argv[2], "w"))' \
    "$work/tree/kv$n" "$work/facts/kv$n.json" 2>/dev/null || fail "report: kv$n returned no korvanta_report fact"
  expect_report_facts "$n"
done
checkpoint again

# 3. One host's bundle damaged: it alone fails, with the tool's error line.
run_playbook damaged "$work/site.yml" -i "$work/damaged.yml"
expect_rc damaged 2
expect_recap damaged kv3 failed 1
for n in 1 2; do
  expect_recap damaged "kv$n" failed 0
  expect_recap damaged "kv$n" changed 0
done
grep -q "^fatal: \[kv3\]: FAILED! => .*Error: .*$damaged_image" "$work/damaged.log" ||
  fail "damaged: kv3's failure does not carry the tool's error line naming $damaged_image"
checkpoint damaged
# Where the bundle's SHA256SUMS vouches for the files, the copy on the host
# is checked against it and the damage stops the host before the install.
run_playbook listed "$work/site.yml" -i "$work/listed.yml" --limit kv3
expect_rc listed 2
expect_recap listed kv3 failed 1
grep -q "^fatal: \[kv3\]: FAILED! => .*images/$damaged_image copied to $workdir does not match x86_64/SHA256SUMS" "$work/listed.log" ||
  fail "listed: kv3's failure does not name $damaged_image and SHA256SUMS"
if grep -q "TASK \[korvanta.fleet.korvanta : Install the platform\]" "$work/listed.log"; then
  fail "listed: the install ran with a bundle that does not match its SHA256SUMS"
fi
checkpoint listed

# 4. Removal leaves each host as it was.
run_playbook absent korvanta.fleet.rollout -e korvanta_state=absent
expect_rc absent 0
for n in 1 2 3; do
  expect_recap absent "kv$n" failed 0
  host_state "$n" >"$work/host$n/after"
  diff -u "$work/host$n/before" "$work/host$n/after" >&2 || fail "absent: kv$n is not as it was before the install"
done
checkpoint absent
echo "fleet: all checks passed"
