#!/usr/bin/env bash
# The test sandbox against a machine that has what a desktop has: a browser registered as the
# default for https (system-wide and in the user's own mimeapps.list), a D-Bus service that the
# session bus would start on demand, and a program listening on the port a test wants. None of
# them may reach a test, and nothing the test leaves behind may outlive it.
#   sandbox_test.sh <sandbox script>
set -euo pipefail
sandbox=$1
machine=$(mktemp -d)
trap 'rm -rf "$machine"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The machine's desktop, as the sandbox would inherit it.
mkdir -p "$machine/share/applications" "$machine/share/dbus-1/services" "$machine/config" \
  "$machine/home/.config"
cat >"$machine/share/applications/machine-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Machine browser
Exec=/bin/true %u
MimeType=x-scheme-handler/https;
DESKTOP
for list in "$machine/config/mimeapps.list" "$machine/home/.config/mimeapps.list"; do
  printf '[Default Applications]\nx-scheme-handler/https=machine-browser.desktop\n' >"$list"
done
printf '[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/true\n' \
  >"$machine/share/dbus-1/services/machine.notifications.service"
export XDG_DATA_DIRS="$machine/share:/usr/share" XDG_CONFIG_DIRS="$machine/config"
export HOME="$machine/home" XDG_CONFIG_HOME="$machine/home/.config" BROWSER=/bin/true
[ "$(gio mime x-scheme-handler/https | head -n 1)" != "No default applications for “x-scheme-handler/https”" ] ||
  fail "the stand-in for the machine's browser is not seen outside the sandbox"

# A program outside on the port the test wants.
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 47443)); s.listen(); print("up", flush=True); time.sleep(60)' \
  >"$machine/listener" 2>&1 &
listener=$!
trap 'kill $listener 2>/dev/null || true; rm -rf "$machine"' EXIT
for _ in $(seq 50); do grep -q up "$machine/listener" && break; sleep 0.1; done

inside=$("$sandbox" --bus -- bash -c '
  set -e
  echo "browser: $(gio mime x-scheme-handler/https | head -n 1)"
  echo "services: $(gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.ListActivatableNames)"
  python3 -c "import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 47443)); print(\"port: free\")"
  echo "tmp: $TMPDIR"
  touch "$TMPDIR/left-behind"
  setsid sleep 300 </dev/null >/dev/null 2>&1 &
  echo "left: $!"
' 2>/dev/null) || fail "the sandboxed command failed: $inside"
echo "$inside"

grep -q "^browser: No default applications" <<<"$inside" || fail "the machine's browser reached the test"
grep -q "^services: (\['org.freedesktop.DBus'\],)" <<<"$inside" ||
  fail "the session bus can start the machine's services"
if grep -q "sandbox: no network namespace" <<<"$("$sandbox" true 2>&1)"; then
  echo "no network namespace here: the port and process checks do not apply"
  exit 0
fi
grep -q "^port: free" <<<"$inside" || fail "the port taken outside is taken inside too"
tmp=$(sed -n 's/^tmp: //p' <<<"$inside")
[ ! -e "$tmp/left-behind" ] || fail "a file the test left behind outlived it: $tmp"
pgrep -f "^sleep 300$" >/dev/null && fail "a process the test left behind outlived it"
echo "ok"
