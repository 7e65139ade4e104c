#!/usr/bin/env bash
# Runs the Windows suites under Wine (after scripts/build_windows.sh); extra arguments go to
# ctest. Wine's server and its background programs start first, detached from any output and
# kept for the whole run: started by the first test instead, they would hold that test's output
# pipe open and ctest would wait on it until the time-out. They are stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib/wine.sh
. scripts/lib/wine.sh
export_wine_env "$PWD/build-win"
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine wineboot </dev/null >/dev/null 2>&1 || true
ctest --test-dir build-win --output-on-failure -j 2 --timeout 600 "$@"
