#!/usr/bin/env bash
# The installer's main job on the shipped sample products, on a sandboxed machine: build the
# tools and the sample payloads, make a home under _demo/ with Harmony (two versions and one
# installation whose shortcut file gets patched), Blender and Maya, install every released
# product silently, list what was installed and say how to remove it again.
# Nothing outside _demo/ and the build folders is written.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO="$(pwd)"

bash scripts/setup.sh
bash scripts/build.sh
./build/tilvo-tools-build

# shellcheck source=lib/sandbox.sh
. scripts/lib/sandbox.sh
# shellcheck source=lib/harmony.sh
. scripts/lib/harmony.sh
# shellcheck source=lib/blender.sh
. scripts/lib/blender.sh
SANDBOX="$REPO/_demo"
CONFIG="$SANDBOX/home/.config"
rm -rf "$SANDBOX"
make_sandbox "$SANDBOX"

# Harmony: the per-user preferences of two versions.
HARMONY_PREFS="$CONFIG/Toon Boom Animation/Toon Boom Harmony Premium"
mkdir -p "$HARMONY_PREFS/2400-scripts" "$HARMONY_PREFS/2500-scripts"

# One Harmony installation, with the shipped shortcut file that the Graph Walker patches.
harmony_installation "$SANDBOX/Program Files" >/dev/null

# Blender: the user folder of the Blender that setup installed, so its add-ons really get
# enabled (a first run does not create the folder by itself).
if BLENDER_VERSION="$(blender_version)"; then
  mkdir -p "$CONFIG/blender/$BLENDER_VERSION"
else
  echo "[demo] blender --version gave no version; Blender add-ons will be reported as not detected"
fi

# Maya: the user folder that holds the shared modules folder.
mkdir -p "$SANDBOX/home/Documents/maya"

# Every run, Blender's included, sees only the sandbox.
mapfile -t SANDBOX_ENV < <(sandbox_env "$SANDBOX")
launcher() { env "${SANDBOX_ENV[@]}" "$REPO/build/tilvo-tools-installer" "$@"; }

echo
echo "== Silent install of every released product into $SANDBOX"
launcher --silent
echo
echo "== Listing"
launcher --list

UNINSTALL_COMMAND="env"
for assignment in "${SANDBOX_ENV[@]}"; do UNINSTALL_COMMAND+=" $(printf '%q' "$assignment")"; done
UNINSTALL_COMMAND+=" $(printf '%q' "$REPO/build/tilvo-tools-installer") --uninstall"
echo
echo "== To uninstall everything again (same sandbox), run:"
echo "$UNINSTALL_COMMAND"
