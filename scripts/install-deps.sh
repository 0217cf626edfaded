#!/usr/bin/env bash
# Installs every system package Velmo needs to build, run and test (Debian 12, as root).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates curl
  libcurl4-openssl-dev libssl-dev libsignal-protocol-c-dev nlohmann-json3-dev zlib1g-dev
  libsecret-1-dev libcpp-httplib-dev libsqlite3-dev sqlite3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libgl-dev
  tor tor-geoipdb
  chromium
  xvfb xauth dbus dbus-x11 gnome-keyring
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js may come from elsewhere on the machine; Debian's own is only installed when none is.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
