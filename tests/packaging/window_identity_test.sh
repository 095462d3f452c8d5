#!/bin/sh
# The running shell's window as a desktop sees it matches the desktop entry, so the desktop groups
# the window with its launcher: WM_CLASS (instance and class) is the entry's StartupWMClass, the
# title its Name, and the window carries an icon X11 can hold. Runs the built program under
# tests/support/gui-session (its own X server and session bus).
#   window_identity_test.sh <quorvin> <desktop entry>
set -eu

program=${1:?usage: window_identity_test.sh <quorvin> <desktop entry>}
entry=${2:?usage: window_identity_test.sh <quorvin> <desktop entry>}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
value() { sed -n "s/^$1=//p" "$entry" | head -n 1; }

NO_AT_BRIDGE=1 "$program" >/dev/null 2>&1 &
shell=$!
trap 'kill "$shell" 2>/dev/null || true; wait "$shell" 2>/dev/null || true' EXIT
window=
for _ in $(seq 100); do
  window=$(xdotool search --pid "$shell" --onlyvisible --name . 2>/dev/null | head -n 1) || true
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "FAIL: the shell shows no window" >&2; exit 1; }

class=$(value StartupWMClass)
[ "$(xprop -id "$window" WM_CLASS)" = "WM_CLASS(STRING) = \"$class\", \"$class\"" ] ||
  fail "WM_CLASS is $(xprop -id "$window" WM_CLASS), not StartupWMClass $class"
[ "$(xprop -id "$window" _NET_WM_NAME)" = "_NET_WM_NAME(UTF8_STRING) = \"$(value Name)\"" ] ||
  fail "the title is $(xprop -id "$window" _NET_WM_NAME), not Name $(value Name)"
xprop -id "$window" _NET_WM_ICON | grep -q 'Icon (48 x 48)' ||
  fail "the window has no 48-pixel icon: $(xprop -id "$window" _NET_WM_ICON | grep 'Icon (' | tr '\n' ' ')"
# The application's own name, not its identifier, is what the desktop reads off the group's
# leader window (session managers, task lists).
leader=$(xprop -id "$window" WM_CLIENT_LEADER | sed -n 's/.*window id # //p')
[ -n "$leader" ] && [ "$(xprop -id "$leader" WM_NAME)" = "WM_NAME(STRING) = \"$(value Name)\"" ] ||
  fail "the leader window ${leader:-(none)} is named $(xprop -id "${leader:-0}" WM_NAME 2>&1), not $(value Name)"

[ "$failures" -eq 0 ] && echo "window matches $entry"
exit "$failures"
