#!/usr/bin/env bash
# One host of the fleet test, run inside tests/sandbox/run.sh: sshd in the
# sandbox's network namespace, with the test's host key, the test's client
# key as root's only way in, and the sandbox's PATH (its systemctl first)
# for every session, so that what Ansible runs over SSH finds the same host
# a sandbox test sees. Runs until a line is written to DIR/stop.
#
#   host.sh DIR ADDRESS
# DIR holds ssh_host_ed25519_key and authorized_keys; sshd's log goes to
# standard error.
set -euo pipefail

[[ -n "${KV_SANDBOX_ID:-}" ]] || { echo "fleet host: run me through tests/sandbox/run.sh" >&2; exit 2; }
dir="$1"
address="$2"
conf=/etc/ssh/kv-fleet

# /etc is the sandbox's copy-on-write layer: nothing here reaches this machine.
# root's home starts empty, as on a fresh host: this machine's shell start-up
# files would otherwise run before every command Ansible sends.
mount -t tmpfs -o mode=0700 kv-fleet-home /root
mkdir -p "$conf" /run/sshd
install -m 0600 "$dir/ssh_host_ed25519_key" "$conf/ssh_host_ed25519_key"
install -m 0644 "$dir/authorized_keys" "$conf/authorized_keys"
cat >"$conf/sshd_config" <<CONF
ListenAddress $address
HostKey $conf/ssh_host_ed25519_key
AuthorizedKeysFile $conf/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PidFile /run/sshd.pid
Subsystem sftp internal-sftp
SetEnv PATH=$PATH KV_SANDBOX_ID=$KV_SANDBOX_ID TMPDIR=/tmp
CONF

/usr/sbin/sshd -D -e -f "$conf/sshd_config" &
sshd_pid=$!
# The test writes one line here to end the host; the sandbox then ends
# everything the host's sessions started.
read -r _ <"$dir/stop" || true
kill "$sshd_pid" 2>/dev/null || true
wait "$sshd_pid" 2>/dev/null || true
