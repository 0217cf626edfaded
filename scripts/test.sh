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

# Every stage runs even when an earlier one fails; the script fails at the end.
failed=()
stage() {
  local name=$1
  shift
  echo "== $name"
  if ! "$@"; then
    failed+=("$name")
  fi
}

stage "unit and integration tests" \
  tests/with-keyring.sh ctest --test-dir build --output-on-failure -j"$jobs"

echo "== build with AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=ON -DVELMO_BUILD_APP=OFF >/dev/null
asan_targets=$(cmake --build build-asan --target help | sed -n 's/^\.\.\. \(velmo_unit_[a-z_]*\).*/\1/p')
cmake --build build-asan -j"$jobs" --target $asan_targets
stage "unit tests under AddressSanitizer + UndefinedBehaviorSanitizer" \
  env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"

stage "page tests" tests/page/run.sh
stage "end-to-end tests" tests/e2e/run.sh "$root/build"

if ((${#failed[@]})); then
  printf '== failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "== all tests passed"
