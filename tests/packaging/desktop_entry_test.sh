#!/bin/sh
# Checks the installed desktop entry: clean by desktop-file-validate (hints too, since a hint such
# as a second main category is a visible fault), and the handler of cz.quorvin.app links as
# the desktop's own tool registers it.
set -eu

entry=${1:?usage: desktop_entry_test.sh <desktop entry>}
scheme=cz.quorvin.app
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for tool in desktop-file-validate update-desktop-database; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing; run scripts/deps" >&2; exit 1; }
done

# Notifications name "$scheme" as their desktop entry, so the file must carry that name.
[ "$(basename "$entry")" = "$scheme.desktop" ] || fail "the file is not named $scheme.desktop"

report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate rejects it"
[ -z "$report" ] || fail "desktop-file-validate reports: $report"

# A key's value in the [Desktop Entry] group, not a localised or other group's one.
value() {
  awk -v key="$1" '
    /^\[/ { group = $0; next }
    group == "[Desktop Entry]" && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }
  ' "$entry"
}

# The browser hands the callback link over as one argument: %u, a single URL.
case " $(value Exec) " in
  *" %u "*) ;;
  *) fail "Exec does not take the link as %u: $(value Exec)" ;;
esac

case ";$(value MimeType);" in
  *";x-scheme-handler/$scheme;"*) ;;
  *) fail "MimeType does not claim x-scheme-handler/$scheme: $(value MimeType)" ;;
esac

# What users run after installing: the cache must list the entry for the scheme.
applications=$(mktemp -d)
trap 'rm -rf "$applications"' EXIT
cp "$entry" "$applications/"
update-desktop-database "$applications"
grep -qx "x-scheme-handler/$scheme=\(.*;\)\{0,1\}$scheme.desktop;.*" "$applications/mimeinfo.cache" ||
  fail "update-desktop-database does not list it for x-scheme-handler/$scheme"

[ "$failures" -eq 0 ] && echo "desktop entry ok: $entry"
exit "$failures"
