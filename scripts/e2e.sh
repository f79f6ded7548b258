#!/usr/bin/env bash
# Runs the end-to-end tests against build/quillo (all, or the files named).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh
if [ "$#" -eq 0 ]; then set -- e2e/; fi
exec scripts/with-session.sh node --test --test-concurrency=1 "$@"
