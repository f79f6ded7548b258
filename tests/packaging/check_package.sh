#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop needs:
# the files, the desktop entry, the metainfo, the command line, a start from
# the menu entry; then builds the Debian package and inspects it.
#   tests/packaging/check_package.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/quillo share/applications/com.quillo.app.desktop share/metainfo/com.quillo.app.metainfo.xml \
  share/icons/hicolor/scalable/apps/com.quillo.app.svg share/doc/quillo/copyright share/doc/quillo/changelog.gz; do
  [ -f "$prefix/$file" ] || fail "missing $file"
done
for size in 16 24 32 48 64 128 256 512; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/com.quillo.app.png"
  [ -f "$png" ] || fail "missing ${size}x${size} icon"
  actual="$(identify -format '%wx%h' "$png")"
  [ "$actual" = "${size}x${size}" ] || fail "icon ${size}x${size} is $actual"
done
desktop-file-validate "$prefix/share/applications/com.quillo.app.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$prefix/share/metainfo/com.quillo.app.metainfo.xml" || fail "metainfo"
grep -qx 'StartupWMClass=quillo' "$prefix/share/applications/com.quillo.app.desktop" || fail "StartupWMClass"

version="$("$prefix/bin/quillo" --version)"
[ "$version" = "quillo 0.1.0" ] || fail "--version printed '$version'"
help="$("$prefix/bin/quillo" --help)"
grep -q -- '--version' <<<"$help" || fail "--help lacks --version"
grep -q -- '--automation.*test option' <<<"$help" || fail "--help does not mark --automation as a test option"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  "$prefix/share/doc/quillo/copyright" || fail "copyright is not in the machine-readable format"
gzip -t "$prefix/share/doc/quillo/changelog.gz" || fail "changelog.gz is not gzip"
zcat "$prefix/share/doc/quillo/changelog.gz" | head -1 | grep -q '^quillo (0.1.0) ' || fail "changelog lacks 0.1.0"
# Options that only print work anywhere: no session bus, no display (a
# terminal over SSH, a package script).
no_session=(env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent)
version="$("${no_session[@]}" "$prefix/bin/quillo" --version)" || fail "--version failed without a session"
[ "$version" = "quillo 0.1.0" ] || fail "--version without a session printed '$version'"
"${no_session[@]}" "$prefix/bin/quillo" --help | grep -q -- '--version' || fail "--help failed without a session"
set +e
"$prefix/bin/quillo" --no-such-option >/dev/null 2>&1
status=$?
set -e
[ "$status" -ne 0 ] || fail "an unknown option was accepted"

# Start from the menu entry as a desktop would (gio reads Exec= and runs it
# from PATH); the window's start-up line names the database it opened.
data_home="$work/data"
mkdir -p "$data_home"
log="$work/launch.log"
PATH="$prefix/bin:$PATH" XDG_DATA_HOME="$data_home" XDG_DATA_DIRS="$prefix/share:/usr/share" \
  gio launch "$prefix/share/applications/com.quillo.app.desktop" >"$log" 2>&1 &
for _ in $(seq 1 100); do
  [ -f "$data_home/com.quillo.app/quillo_default.db" ] && break
  sleep 0.2
done
pkill -f "$prefix/bin/quillo" || true
[ -f "$data_home/com.quillo.app/quillo_default.db" ] || { cat "$log" >&2; fail "the menu entry did not start Quillo"; }

# The Debian package.
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack"
deb="$build/quillo_0.1.0_amd64.deb"
[ -f "$deb" ] || fail "no $deb"
depends="$(dpkg-deb -f "$deb" Depends)"
for library in libwebkitgtk-6.0-4 libgtk-4-1 libsqlite3-0 libcurl4 libsecret-1-0 libssl3 libicu72 libzip4 ca-certificates; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
contents="$(dpkg-deb -c "$deb")"
for file in ./usr/bin/quillo ./usr/share/applications/com.quillo.app.desktop ./usr/share/metainfo/com.quillo.app.metainfo.xml \
  ./usr/share/icons/hicolor/512x512/apps/com.quillo.app.png ./usr/share/doc/quillo/copyright \
  ./usr/share/doc/quillo/changelog.gz; do
  grep -q " $file\$" <<<"$contents" || fail "package lacks $file"
done
if grep -Eq 'include/|\.a$|_test|bench' <<<"$contents"; then fail "package carries build files"; fi
echo "package checks passed: $(basename "$deb") Depends: $depends"
