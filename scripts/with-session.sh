#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked
# gnome-keyring (a real Secret Service for the credential store) and a
# virtual X display.
#   scripts/with-session.sh <command> [args...]
set -euo pipefail
if [ -z "${QUILLO_IN_TEST_SESSION:-}" ]; then
  exec env QUILLO_IN_TEST_SESSION=1 dbus-run-session -- "$0" "$@"
fi
# A throwaway keyring folder, so tests never touch a real user's keyring.
export XDG_DATA_HOME="${XDG_DATA_HOME:-$(mktemp -d)}"
keyring_home="$(mktemp -d)"
HOME="$keyring_home" XDG_DATA_HOME="$keyring_home" \
  bash -c 'echo -n quillo-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1' || true
# Large enough for the biggest window size the interface is checked at (1400x1000).
exec xvfb-run -a -s "-screen 0 1600x1200x24" "$@"
