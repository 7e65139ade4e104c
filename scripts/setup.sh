#!/usr/bin/env bash
# Installs every Debian package the project needs on a fresh machine (run as root). Every
# script that needs them runs this first, so that each works alone; CI runs it once and says so
# to the steps after it with TILVO_SETUP_DONE=1, which makes this a no-op.
set -euo pipefail
if [ "${TILVO_SETUP_DONE:-}" = 1 ]; then
  echo "setup: done earlier in this run (TILVO_SETUP_DONE=1)"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  cmake ninja-build g++ pkg-config git
  nlohmann-json3-dev libzip-dev zlib1g-dev libcurl4-openssl-dev libssl-dev
  libcli11-dev libpcre2-dev libgtest-dev libgmock-dev libsodium-dev openssl
  python3 nodejs zip unzip blender e2fsprogs clang-format shellcheck ccache tinyproxy
  qt6-base-dev xvfb xauth libx11-dev python3-tk openbox xdotool python3-pil fonts-liberation2
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools libz-mingw-w64-dev wine wine64 dpkg-dev ansible osslsigncode
)
# Skip the network when everything is already there (a developer's second run).
missing=()
for package in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The object store's upload tool that publishing starts through npx; the upload tests run the
# same tool against a local bucket. 4.45.0 still runs on Node.js 18 and 20 (later 4.x releases
# need Node.js 22). Debian's nodejs comes without npm, a NodeSource one brings its own.
WRANGLER_VERSION=4.45.0
if ! command -v npm >/dev/null; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends npm
fi
if [ "$(wrangler --version 2>/dev/null | tail -n 1 | tr -d '[:space:]')" != "$WRANGLER_VERSION" ]; then
  $SUDO npm install -g --no-fund --no-audit "wrangler@$WRANGLER_VERSION"
fi
