#!/usr/bin/env bash
# Runs the end-to-end tests against build/quillo inside a private D-Bus
# session (with an unlocked keyring) and a virtual X display.
set -euo pipefail
cd "$(dirname "$0")/.."
exec dbus-run-session -- bash -c '
  echo -n quillo-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  xvfb-run -a -s "-screen 0 1280x1024x24" node --test --test-concurrency=1 e2e/'"${1:-}"'
'
