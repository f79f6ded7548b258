#!/usr/bin/env bash
# Installs what Quillo needs on Debian 12: the system packages (only those
# missing) and the interface's npm packages from the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev
  # core
  libsqlite3-dev libssl-dev libcurl4-openssl-dev libsecret-1-dev nlohmann-json3-dev uuid-dev zlib1g-dev libzip-dev
  libjpeg-dev libpng-dev libwebp-dev libgif-dev libicu-dev
  # shell
  libgtk-4-dev libwebkitgtk-6.0-dev
  # tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev webkit2gtk-driver xvfb xauth dbus dbus-x11
  gnome-keyring gcr libsecret-tools sqlite3 imagemagick xdotool
  # packaging checks
  desktop-file-utils appstream dpkg-dev
  # the web view's media recorder (MP4/AAC) for dictation
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  # the colour emoji that marks and replies use
  fonts-noto-color-emoji
  # interface
  nodejs npm
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# Node.js may come from outside Debian (nvm, NodeSource); keep it when it
# has npm. Debian's own nodejs only serves to fetch a newer Node (below).
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}")
  missing=("${missing[@]/npm}")
fi
read -r -a missing <<< "${missing[*]}"
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

scripts/setup-node.sh
source scripts/node-env.sh

if [ ! -d ui/node_modules ] || ! cmp -s ui/package-lock.json ui/node_modules/.package-lock.json; then
  (cd ui && npm ci --no-audit --no-fund)
fi
