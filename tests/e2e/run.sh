#!/usr/bin/env bash
# End-to-end tests of the real velmo window: installs the pinned DevTools client, finds the
# built program in the build directory given as the first argument and runs the tests under a
# virtual X display. CI calls:  tests/e2e/run.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../../build}"

bin="$(cd "$build" && pwd)/src/app/velmo"
if [ ! -x "$bin" ]; then
  echo "no velmo program at $bin (build the 'velmo' target first)" >&2
  exit 1
fi
export VELMO_BIN="$bin"
shift || true

(cd "$here" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)

cd "$here"
tests=("$@")
if [ ${#tests[@]} -eq 0 ]; then tests=(tests/); fi
if [ -n "${DISPLAY:-}" ] && [ -z "${VELMO_E2E_XVFB:-}" ]; then
  exec node --test --test-concurrency=1 "${tests[@]}"
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
  node --test --test-concurrency=1 "${tests[@]}"
