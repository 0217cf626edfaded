#!/usr/bin/env bash
# End-to-end tests of the real velmo window: installs the pinned DevTools client, finds the
# built program in the build directory given as the first argument and runs the tests under a
# virtual X display. CI calls:  tests/e2e/run.sh BUILD_DIR
# VELMO_E2E_SCREENSHOTS=DIR keeps screenshots of the screens the tests reach; VELMO_E2E_VERBOSE=1
# prints the programs' error output.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../../build}"

bin="$(cd "$build" && pwd)/src/app/velmo"
if [ ! -x "$bin" ]; then
  echo "no velmo program at $bin (build the 'velmo' target first)" >&2
  exit 1
fi
export VELMO_BIN="$bin"
# The sign-up and sign-in tests run the server of the same build on loopback.
server_bin="$(cd "$build" && pwd)/server/velmo-server"
if [ -x "$server_bin" ]; then
  export VELMO_SERVER_BIN="$server_bin"
else
  echo "warning: no velmo-server at $server_bin; the tests against the server will fail" >&2
fi
shift || true

(cd "$here" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)

cd "$here"
# A session bus of its own, as on a desktop; without one, libraries start private buses that
# outlive the program.
bus=()
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  bus=(dbus-run-session --)
fi
tests=("$@")
if [ ${#tests[@]} -eq 0 ]; then tests=(tests/); fi
# Under a virtual display unless asked to use the current one (VELMO_E2E_USE_DISPLAY=1).
if [ "${VELMO_E2E_USE_DISPLAY:-}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
  exec "${bus[@]}" node --test --test-concurrency=1 "${tests[@]}"
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
  "${bus[@]}" node --test --test-concurrency=1 "${tests[@]}"
