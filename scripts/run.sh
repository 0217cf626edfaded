#!/usr/bin/env bash
# Installs everything, builds, starts a local velmo-server when no deployment is configured, and
# opens Velmo on the user's data directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${VELMO_JOBS:-2}"

server_pid=""
cleanup() { [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [[ -z "${VELMO_DEPLOYMENT_FILE:-}" && ! -f /etc/velmo/deployment.json ]]; then
  # A local deployment: the server keeps its data (and its application key) in its own folder.
  server_data="${XDG_DATA_HOME:-$HOME/.local/share}/velmo-server"
  listen="${VELMO_SERVER_LISTEN:-127.0.0.1:8787}"
  mkdir -p "$server_data"
  if ! curl -fs -o /dev/null "http://$listen/api/v1/config" -H "X-App-Key: $(cat "$server_data/app-key" 2>/dev/null || true)"; then
    build/server/velmo-server --listen "$listen" --data "$server_data" >>"$server_data/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 50); do
      [[ -s "$server_data/app-key" ]] && curl -fs -o /dev/null "http://$listen/api/v1/config" \
        -H "X-App-Key: $(cat "$server_data/app-key")" && break
      sleep 0.2
    done
  fi
  export VELMO_DEPLOYMENT_FILE="$server_data/deployment.json"
  printf '{"api_base": "http://%s/api/v1", "app_key": "%s"}\n' "$listen" "$(cat "$server_data/app-key")" \
    >"$VELMO_DEPLOYMENT_FILE"
  echo "velmo-server: http://$listen/api/v1 (data in $server_data)"
fi

if [[ -x build/src/app/velmo && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) ]]; then
  if [[ $EUID -eq 0 ]]; then
    # Chromium's sandbox cannot run as root; a normal user keeps it.
    echo "Running as root: the web engine's sandbox is turned off." >&2
    export QTWEBENGINE_DISABLE_SANDBOX=1
  fi
  build/src/app/velmo "$@"
else
  echo "No display: showing the service's state instead of the window." >&2
  build/velmo-cli state
fi
