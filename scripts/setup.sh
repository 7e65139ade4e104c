#!/usr/bin/env bash
# Installs every Debian package the project needs on a fresh machine (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  cmake ninja-build g++ pkg-config git
  nlohmann-json3-dev libzip-dev zlib1g-dev libcurl4-openssl-dev libssl-dev
  libcli11-dev libpcre2-dev libgtest-dev libgmock-dev libsodium-dev
  python3 nodejs zip unzip blender e2fsprogs clang-format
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
