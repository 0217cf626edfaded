#!/usr/bin/env bash
# Two users on two data directories, driven only through velmo-cli against a velmo-server on
# loopback: both register, one finds the other, both sign out.
#
#   bash tests/integration/cli_demo.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: cli_demo.sh BUILD_DIR}
server_bin=$build/server/velmo-server
cli_bin=$build/velmo-cli
[[ -x $server_bin && -x $cli_bin ]] || { echo "cli_demo: build velmo-server and velmo-cli first" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "cli_demo: $*" >&2
  exit 1
}

# Port 0: the system picks a free one, and the server prints the address it serves.
app_key="demo-key-$$-$RANDOM"
"$server_bin" --listen 127.0.0.1:0 --data "$work/server" --app-key "$app_key" --kdf-log-n 10 \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
api=
for _ in $(seq 1 200); do
  api=$(sed -n 's/^velmo-server: serving \(http:[^ ]*\) .*/\1/p' "$work/server.out")
  [[ -n $api ]] && break
  kill -0 "$server_pid" 2>/dev/null || fail "velmo-server stopped: $(cat "$work/server.err")"
  sleep 0.05
done
[[ -n $api ]] || fail "velmo-server did not start"

# Secrets at rest go to a key file of this run, not to the desktop keyring.
export VELMO_KEYSTORE=file VELMO_KEYFILE="$work/datakey"
for user in alice bob; do
  mkdir -p "$work/$user"
  printf '{"api_base": "%s", "app_key": "%s"}\n' "$api" "$app_key" >"$work/$user/settings.json"
done

velmo() {  # velmo DATA-DIR-NAME ARGS...
  local dir=$1
  shift
  VELMO_DATA="$work/$dir" "$cli_bin" "$@"
}
expect_line() {  # expect_line TEXT LINE WHAT
  grep -qxF -- "$2" <<<"$1" || fail "$3: expected the line '$2' in:"$'\n'"$1"
}

for user in alice bob; do
  out=$(velmo "$user" call register \
    "{\"username\": \"$user\", \"display_name\": \"Demo $user\", \"password\": \"$user-password-1\"}") ||
    fail "register $user failed"
  expect_line "$out" '  "auth": true,' "register $user"
  expect_line "$out" "    \"username\": \"$user\"," "register $user"
done

# A name that breaks the rules is refused with the reason, and exit status 1.
if err=$(velmo bob call register '{"username": "ab", "display_name": "X", "password": "0123456789"}' 2>&1 >/dev/null); then
  fail "register ab succeeded"
fi
[[ $err == "username: 3-32 символи, лише a-z, 0-9 та _" ]] || fail "register ab: $err"

# Fewer than three characters are not searched; the full name finds alice.
out=$(velmo bob call search '{"query": "@al"}') || fail "search @al failed"
[[ $out == "[]" ]] || fail "search @al: $out"
out=$(velmo bob call search '{"query": "@alice"}') || fail "search @alice failed"
expect_line "$out" '    "username": "alice",' "search @alice"
expect_line "$out" '    "display_name": "Demo alice"' "search @alice"

for user in alice bob; do
  out=$(velmo "$user" call logout) || fail "logout $user failed"
  expect_line "$out" '  "auth": false,' "logout $user"
  out=$(velmo "$user" state) || fail "state $user failed"
  expect_line "$out" '  "auth": false,' "state $user"
done

# Signed out, the server no longer answers for the old sessions.
if velmo bob call devices >/dev/null 2>&1; then
  fail "devices answered after sign-out"
fi

echo "cli_demo: ok"
