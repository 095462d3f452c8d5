#!/bin/sh
# scripts/run without a display: it builds, runs the whole demo and exits 0 with its three
# screenshots; with the local service missing or broken it says so and stops. Either way nothing
# it started stays behind: every process it starts inherits a mark in its environment, also the
# session bus daemon that leaves its parent and whatever that bus starts.
#   run_test.sh <source folder> <build folder> <port>
set -eu

source_dir=${1:?usage: run_test.sh <source folder> <build folder> <port>}
build=${2:?missing build folder}
port=${3:?missing port}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mark=quorvin-run-test-$$-$(date +%s%N)

left_behind() {
  for environ in /proc/[0-9]*/environ; do
    if { tr '\0' '\n' < "$environ"; } 2>/dev/null | grep -qx "QUORVIN_RUN_MARK=$mark"; then
      pid=${environ#/proc/}
      echo "${pid%/environ} $(tr '\0' ' ' < "/proc/${pid%/environ}/cmdline" 2>/dev/null)"
    fi
  done
}

# Runs scripts/run without a display; $1 names the case, the rest are environment settings.
run() {
  name=$1
  shift
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY QUORVIN_RUN_MARK="$mark" QUORVIN_SKIP_DEPS=1 \
    RUN_BUILD="$build" RUN_PORT="$port" "$@" timeout -s INT 600 "$source_dir/scripts/run" \
    > "$work/$name.log" 2>&1 || status=$?
  sleep 1  # a process that is ending may still hold its entry for a moment
  left=$(left_behind)
  [ -z "$left" ] || fail "$name: left running: $left"
}

shots=$build/screenshots
rm -rf "$shots"
run demo
if [ "$status" -ne 0 ]; then fail "the demo exited with status $status"; cat "$work/demo.log" >&2; fi
for shot in 1-startup 2-dashboard 3-demo-results; do
  [ -s "$shots/$shot.png" ] && file -b "$shots/$shot.png" | grep -q '^PNG image data, 1400 x 900' ||
    fail "no screenshot $shot.png"
done
for said in 'installed at quit into the temporary image' 'demo notifications: clicked' \
  'answered 302 cz.quorvin.app://auth'; do
  grep -qF "$said" "$work/demo.log" || fail "the demo's output lacks '$said'"
done

run missing RUN_SERVICE=/nonexistent/devservice.py
[ "$status" -ne 0 ] || fail "a missing service: exit status 0"
grep -q 'local service /nonexistent/devservice.py is missing' "$work/missing.log" ||
  fail "a missing service is not named: $(tail -n 3 "$work/missing.log")"

# A service that says it is ready and answers nothing.
printf 'import time\nprint("ready", flush=True)\ntime.sleep(600)\n' > "$work/mute.py"
run broken RUN_SERVICE="$work/mute.py"
[ "$status" -ne 0 ] || fail "a broken service: exit status 0"
grep -q 'does not answer' "$work/broken.log" ||
  fail "a broken service is not reported: $(tail -n 3 "$work/broken.log")"

# A service that fails at once.
printf 'import sys\nsys.exit("cannot listen")\n' > "$work/failing.py"
run failing RUN_SERVICE="$work/failing.py"
[ "$status" -ne 0 ] || fail "a failing service: exit status 0"
grep -q 'did not start: cannot listen' "$work/failing.log" ||
  fail "a failing service is not reported: $(tail -n 3 "$work/failing.log")"

[ "$failures" -eq 0 ] && echo "scripts/run ok"
exit "$failures"
