#!/bin/sh
# Builds the Debian package as a release is built (scripts/package: Release, production defaults)
# in a build folder of its own, and checks what it holds: the files a desktop needs, a packaged
# program that talks to the production service with no test certificate and finds every library,
# built with Debian's hardening, the desktop entry and AppStream validators, lintian's pedantic
# check without a single tag, and nothing that would outlive the package's removal.
#   package_test.sh <source folder> <build folder>
set -eu

source_dir=${1:?usage: package_test.sh <source folder> <build folder>}
build=${2:?usage: package_test.sh <source folder> <build folder>}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for tool in dpkg-deb lintian appstreamcli desktop-file-validate update-desktop-database file readelf; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing; run scripts/deps" >&2; exit 1; }
done

# A fresh configuration each run, so no earlier option of that folder carries over.
rm -f "$build/CMakeCache.txt"
deb=$(QUORVIN_SKIP_DEPS=1 "$source_dir/scripts/package" "$build" | tail -n 1)
[ -f "$deb" ] || { echo "FAIL: scripts/package made no package" >&2; exit 1; }
echo "package: $deb"
# The origin a build has when nobody configures one: the production service.
origin=$(sed -n 's/^QUORVIN_SERVICE_ORIGIN:STRING=//p' "$build/CMakeCache.txt")
case "$origin" in
  https://localhost* | https://127.*) fail "the release build's origin is a local one: $origin" ;;
esac

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root/tree"
dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./|/|' | grep -v '/$' | sort > "$root/files"
echo "contents:"
sed 's/^/  /' "$root/files"

# The files this project's packaging owns; executables and private libraries come from the
# targets that install themselves and are checked below by what they are, not by name.
for expected in \
  /usr/bin/quorvin \
  /usr/share/applications/cz.quorvin.app.desktop \
  /usr/share/metainfo/cz.quorvin.app.metainfo.xml \
  /usr/share/icons/hicolor/16x16/apps/cz.quorvin.app.png \
  /usr/share/icons/hicolor/24x24/apps/cz.quorvin.app.png \
  /usr/share/icons/hicolor/32x32/apps/cz.quorvin.app.png \
  /usr/share/icons/hicolor/48x48/apps/cz.quorvin.app.png \
  /usr/share/icons/hicolor/64x64/apps/cz.quorvin.app.png \
  /usr/share/icons/hicolor/128x128/apps/cz.quorvin.app.png \
  /usr/share/icons/hicolor/256x256/apps/cz.quorvin.app.png \
  /usr/share/icons/hicolor/512x512/apps/cz.quorvin.app.png \
  /usr/share/icons/hicolor/scalable/apps/cz.quorvin.app.svg \
  /usr/share/icons/hicolor/symbolic/apps/cz.quorvin.app-symbolic.svg \
  /usr/share/doc/quorvin/copyright \
  /usr/share/doc/quorvin/changelog.gz \
  /usr/share/man/man1/quorvin.1.gz; do
  grep -qx "$expected" "$root/files" || fail "the package lacks $expected"
done
for size in 16 24 32 48 64 128 256 512; do
  png="$root/tree/usr/share/icons/hicolor/${size}x${size}/apps/cz.quorvin.app.png"
  [ -f "$png" ] || continue
  file -b "$png" | grep -q "PNG image data, $size x $size," || fail "the ${size}x$size icon is $(file -b "$png")"
done

# Every ELF file: no test build's traces, and every library it needs is found (a private one
# through its run path inside the package's tree).
elves=$(cd "$root/tree" && find . -type f -exec sh -c 'file -b "$1" | grep -q "^ELF"' _ {} \; -print)
[ -n "$elves" ] || fail "the package holds no program"
carries_origin=no
for elf in $elves; do
  path="$root/tree/${elf#./}"
  # The dashboard address is the origin's; the build knows no other.
  for dashboard in $(grep -aoE 'https://[A-Za-z0-9.:-]+/dashboard' "$path" | sort -u); do
    if [ "$dashboard" = "$origin/dashboard" ]; then carries_origin=yes; else
      fail "$elf opens another dashboard: $dashboard"
    fi
  done
  if grep -qaF 'devservice/cert.pem' "$path"; then fail "$elf carries a test certificate path"; fi
  file -b "$path" | grep -q 'not stripped' && fail "$elf is not stripped"
  # Hardened as Debian builds: relocations read-only and bound at start, and no compiler notes.
  readelf -lW "$path" | grep -q GNU_RELRO || fail "$elf has no RELRO segment"
  readelf -dW "$path" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "$elf is not linked with BIND_NOW"
  readelf -SW "$path" | grep -qF ' .comment ' && fail "$elf keeps a .comment section"
  missing=$(env -u LD_LIBRARY_PATH ldd "$path" 2>&1 | grep 'not found' || true)
  [ -z "$missing" ] || fail "$elf needs libraries that are missing: $missing"
done
[ "$carries_origin" = yes ] || fail "no packaged program opens $origin/dashboard"

# Dependencies come from dpkg-shlibdeps, so they name the real libraries; those the shell opens
# when it first needs them are named by the recipe.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libssl3 libsodium23 libarchive13; do
  case "$depends" in *"$library"*) ;; *) fail "Depends lacks $library: $depends" ;; esac
done

report=$(desktop-file-validate "$root/tree/usr/share/applications/cz.quorvin.app.desktop" 2>&1) ||
  fail "desktop-file-validate rejects the entry"
[ -z "$report" ] || fail "desktop-file-validate reports: $report"
metainfo=$root/tree/usr/share/metainfo/cz.quorvin.app.metainfo.xml
appstreamcli validate --no-net --pedantic "$metainfo" || fail "appstreamcli rejects the metadata"
# The product's site, not the service, is the homepage, and the screenshot is published under it.
homepage=$(sed -n 's|.*<url type="homepage">\(.*\)</url>.*|\1|p' "$metainfo")
case "$homepage" in
  "" | "$origin" | "$origin"/*) fail "the metadata's homepage is the service: '$homepage'" ;;
esac
grep -q "<image type=\"source\"[^>]*>$homepage/" "$metainfo" ||
  fail "the metadata has no screenshot under $homepage"
[ "$(dpkg-deb -f "$deb" Homepage)" = "$homepage" ] || fail "the package's homepage is not $homepage"
# The screenshot published there is the committed one; the metadata states its size.
size=$(sed -n 's|.*<image type="source" width="\([0-9]*\)" height="\([0-9]*\)">.*|\1 x \2|p' "$metainfo")
file -b "$source_dir/packaging/screenshots/dashboard.png" | grep -q "PNG image data, $size," ||
  fail "the metadata's screenshot size '$size' is not packaging/screenshots/dashboard.png's"
version=$(dpkg-deb -f "$deb" Version)
grep -q "<release version=\"$version\"" "$root/tree/usr/share/metainfo/cz.quorvin.app.metainfo.xml" ||
  fail "the metadata's release is not the package's version $version"
# The window groups with its launcher only when the entry names the class the shell sets.
grep -qx 'StartupWMClass=cz.quorvin.app' "$root/tree/usr/share/applications/cz.quorvin.app.desktop" ||
  fail "StartupWMClass is not the shell's window class cz.quorvin.app"

# Debian's standard: not one tag, informational and pedantic ones included. As root lintian
# only warns about it on standard error.
lintian_report=$(lintian -i -I --pedantic --tag-display-limit 0 "$deb" 2>/dev/null) ||
  fail "lintian did not finish"
if [ -n "$lintian_report" ]; then
  echo "lintian:"
  echo "$lintian_report" | sed 's/^/  /'
  fail "lintian reports tags"
fi

# Removal leaves nothing: no maintainer script or conffile makes files dpkg does not list, and the
# scheme's registration lives only in the desktop database, which the desktop's trigger rebuilds
# from the installed entries.
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -Eq '(conffiles|preinst|postinst|prerm|postrm)$' &&
  fail "the package has maintainer scripts or conffiles: $(dpkg-deb --ctrl-tarfile "$deb" | tar -t | tr '\n' ' ')"
applications="$root/tree/usr/share/applications"
update-desktop-database "$applications"
grep -q '^x-scheme-handler/cz.quorvin.app=cz.quorvin.app.desktop;' "$applications/mimeinfo.cache" ||
  fail "installed, the entry is not registered for x-scheme-handler/cz.quorvin.app"
while read -r packaged; do rm -f "$root/tree$packaged"; done < "$root/files"
update-desktop-database "$applications"
grep -q 'cz.quorvin.app' "$applications/mimeinfo.cache" && fail "removed, the scheme stays registered"
left=$(cd "$root/tree" && find . -type f ! -path ./usr/share/applications/mimeinfo.cache)
[ -z "$left" ] || fail "removing the package's files leaves: $left"

[ "$failures" -eq 0 ] && echo "package ok: $deb"
exit "$failures"
