#!/usr/bin/env bash
# Screenshots of the Windows launcher's window as Wine draws it: runs the Windows build's
# window_screenshots.exe (scripts/build_windows.sh builds it) under Wine on a virtual X display,
# which renders the window over a sandboxed machine in each of its states (start, ticked, running,
# finished, finished with errors, cancelled, 16 products, long paths), at 100 and at 150 percent
# scaling, into build-win/screenshots/window_*.png, or the folder given as the argument.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="$PWD/build-win"
folder="${1:-$BUILD/screenshots}"
[ -f "$BUILD/window_screenshots.exe" ] ||
  { echo "windows_screenshots: no $BUILD/window_screenshots.exe: run scripts/build_windows.sh" >&2; exit 1; }
mkdir -p "$folder"
# shellcheck source=lib/wine.sh
. scripts/lib/wine.sh
export_wine_env "$BUILD"
start_wine_display "$BUILD"
trap stop_wine_display EXIT
wine "$BUILD/window_screenshots.exe" "$(winepath -w "$folder" 2>/dev/null)" | tr -d '\r'
