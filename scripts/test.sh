#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the core's
# GoogleTest suites, a bounded fuzzing run, the interface's Vitest suites and
# the end-to-end tests of the real binary under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
source scripts/node-env.sh

echo "== core tests"
scripts/with-session.sh ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)"

echo "== fuzzing the command router"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUILLO_FUZZ=ON -DQUILLO_BUILD_SHELL=OFF \
  -DQUILLO_BUILD_TESTS=OFF -DQUILLO_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target router_fuzz
corpus="$(mktemp -d)"
cp tests/fuzz/corpus/* "$corpus/"
scripts/with-session.sh build-fuzz/tests/fuzz/router_fuzz -max_total_time="${QUILLO_FUZZ_SECONDS:-60}" -dict=tests/fuzz/json.dict \
  -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
rm -rf "$corpus"

echo "== interface tests"
(cd ui && npm test)

echo "== end-to-end tests"
scripts/e2e.sh

echo "== installation and Debian package"
scripts/with-session.sh tests/packaging/check_package.sh build

echo "== set-up on a machine with Debian's Node 18"
tests/setup/node18_test.sh
