# shellcheck shell=bash
# Runs a harness of bench/ (Python 3) in a private temporary directory and stops whatever it
# started when it ends. Sourced by scripts/bench and scripts/instructions:
#
#   run_harness NAME ARGS...    runs bench/NAME.py --work DIR ARGS... and exits with its status
#
# The harness stops what it started itself; the trap here is the backstop when it cannot
# (killed hard, or interrupted twice): it lists the process groups still running in
# DIR/groups.

harness_cleanup() {
  trap - EXIT INT TERM
  if [ -n "$harness_child" ] && kill -0 "$harness_child" 2>/dev/null; then
    kill -TERM "$harness_child" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$harness_child" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$harness_child" 2>/dev/null || true
  fi
  if [ -s "$harness_work/groups" ]; then
    while read -r group; do
      [ -n "$group" ] && kill -KILL -- "-$group" 2>/dev/null || true
    done < "$harness_work/groups"
  fi
  rm -rf "$harness_work"
}

run_harness() {
  local name=$1
  shift
  harness_work=$(mktemp -d -t "stavora-$name.XXXXXX")
  harness_child=
  trap harness_cleanup EXIT
  # Without job control a background child ignores SIGINT, so Ctrl-C is passed on as SIGTERM.
  trap 'if [ -n "$harness_child" ]; then kill -TERM "$harness_child" 2>/dev/null || true; fi' \
    INT TERM

  PYTHONDONTWRITEBYTECODE=1 python3 "$(dirname "${BASH_SOURCE[0]}")/$name.py" \
    --work "$harness_work" "$@" &
  harness_child=$!
  local status=0
  while :; do
    wait "$harness_child" && status=0 || status=$?
    kill -0 "$harness_child" 2>/dev/null || break
  done
  harness_child=
  exit "$status"
}
