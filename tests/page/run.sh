#!/usr/bin/env bash
# Page tests: installs the pinned packages, assembles the page and runs the
# Node test runner against headless Chromium. CI calls this script.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ui="$here/../../src/ui"

if [ ! -x "${VELMO_CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "page tests need Chromium at ${VELMO_CHROMIUM:-/usr/bin/chromium} (Debian package 'chromium')" >&2
  exit 1
fi

(cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
(cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
node "$here/assemble.mjs" "$here/out/index.html"
cd "$here"
exec node --test --test-concurrency=1 tests/*.test.mjs
