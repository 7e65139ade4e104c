#!/bin/sh
# Starts the Tilvo Tools installer from the files unpacked beside this script: the launcher
# in installer/ finds its icons in installer/assets/ next to itself.
here="$(cd "$(dirname "$0")" && pwd)" || exit 1
launcher="$here/installer/tilvo-tools-installer"
if [ ! -x "$launcher" ]; then
  echo "The installer is missing next to this script: unpack the whole download again." >&2
  exit 1
fi
# A download from the internet carries the quarantine mark, which would stop the launcher.
xattr -dr com.apple.quarantine "$here/installer" 2>/dev/null || true
exec "$launcher" "$@"
