#!/usr/bin/env bash
# Installs everything, builds and runs Velmo on the user's data directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${VELMO_JOBS:-2}"
if [[ -x build/velmo ]]; then
  exec build/velmo "$@"
fi
exec build/velmo-cli state
