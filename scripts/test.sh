#!/usr/bin/env bash
# Installs everything, builds once and runs every test: unit and integration tests (with a real
# Secret Service session), the same unit tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# the page tests in headless Chromium and the end-to-end tests of the real window under Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${VELMO_JOBS:-2}

bash scripts/install-deps.sh

export VELMO_KEYSTORE=file
export VELMO_KEYFILE="${TMPDIR:-/tmp}/velmo-test-datakey-$$"
trap 'rm -f "$VELMO_KEYFILE"' EXIT

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

echo "== unit and integration tests"
tests/with-keyring.sh ctest --test-dir build --output-on-failure -j"$jobs"

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=ON -DVELMO_BUILD_APP=OFF >/dev/null
asan_targets=$(cmake --build build-asan --target help | sed -n 's/^\.\.\. \(velmo_unit_[a-z_]*\).*/\1/p')
cmake --build build-asan -j"$jobs" --target $asan_targets
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"

if [[ -x tests/page/run.sh ]]; then
  echo "== page tests"
  tests/page/run.sh
fi
if [[ -x tests/e2e/run.sh ]]; then
  echo "== end-to-end tests"
  tests/e2e/run.sh "$root/build"
fi
echo "== all tests passed"
