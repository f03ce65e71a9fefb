# shellcheck shell=bash
# Sourced by the bench scripts.
#
#   measure NAME CMD...   runs CMD and prints "NAME<TAB>wall s<TAB>peak RSS
#                         KiB<TAB>exit status": the peak resident memory of
#                         the command and everything it waited for, from
#                         wait4(2).

#   run NAME CMD...       measure, with the line added to "$results" and
#                         printed, and a failed command said on stderr.

run() {
  local line
  line=$(measure "$@")
  echo "$line" >>"$results"
  echo "bench: $line"
  [ "$(echo "$line" | cut -f4)" = 0 ] || echo "bench: $1 failed (exit $(echo "$line" | cut -f4))" >&2
}

measure() {
  python3 - "$@" <<'PY'
import os, sys, time
name, argv = sys.argv[1], sys.argv[2:]
start = time.monotonic()
pid = os.fork()
if pid == 0:
    os.execvp(argv[0], argv)
_, status, usage = os.wait4(pid, 0)
print(f"{name}\t{time.monotonic() - start:.3f}\t{usage.ru_maxrss}\t{os.waitstatus_to_exitcode(status)}")
PY
}
