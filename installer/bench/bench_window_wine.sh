#!/usr/bin/env bash
# Start-up of the Windows launcher's window under Wine against the same launcher's --version
# under Wine, measured in the same run: what the window adds to starting a Windows program
# there. An offline launcher is frozen (console subsystem, so that its output reaches here) from
# the Windows build's launcher with tilvo-tools-freeze.exe; it runs
# over an empty sandboxed profile with TILVO_QUIT_WHEN_SHOWN set, printing a line when its window
# is first drawn and quitting. Runs alternate between the two; each figure is a median.
# Usage: installer/bench/bench_window_wine.sh [Windows build folder] [runs]   (after
# scripts/build_windows.sh; draws on a virtual X display of its own)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="$(cd "${1:-build-win}" && pwd)"
RUNS="${2:-7}"
[ -f "$BUILD/tilvo-tools-installer.exe" ] ||
  { echo "no Windows launcher in $BUILD (run scripts/build_windows.sh)" >&2; exit 1; }
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tilvo-bench-wine.XXXXXX")"
export LC_ALL=C.UTF-8
# shellcheck source=../../scripts/lib/wine.sh
. scripts/lib/wine.sh
# shellcheck source=../../scripts/lib/wine_sandbox.sh
. scripts/lib/wine_sandbox.sh
export_wine_env "$BUILD"
trap 'stop_wine_display; rm -rf "$WORK"' EXIT
start_wine_display "$BUILD"

TREE="$WORK/tree"
mkdir -p "$TREE/installer"
cp -r installer/assets "$TREE/installer/"
cp -r tilvo_*/ "$TREE/"
wine "$BUILD/tilvo-tools-freeze.exe" --dev --offline \
  --repos-root "$(winepath -w "$TREE" 2>/dev/null)" >/dev/null
LAUNCHER="$TREE/installer/out/Tilvo-Tools-Installer-Offline.exe"
make_wine_sandbox "$WORK" bench

# Seconds, with milliseconds, of one run of the launcher with these arguments; with
# TILVO_QUIT_WHEN_SHOWN set the run must print the line that says its window was drawn.
run_seconds() {
  local start end output
  start=$(date +%s%N)
  # Its status is not the measure: a window run must say it was shown, checked below.
  output="$(wine_sandbox_run "$WORK" bench "$LAUNCHER" "$@" 2>/dev/null | tr -d '\r')" || true
  end=$(date +%s%N)
  if [ -n "${TILVO_QUIT_WHEN_SHOWN:-}" ] && [[ "$output" != *"window shown"* ]]; then
    echo "the launcher showed no window: $output" >&2
    return 1
  fi
  echo "$(((end - start) / 1000000))"
}
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] / 1000 }'; }

# One warm-up run of each, then alternating runs.
run_seconds --version >/dev/null
TILVO_QUIT_WHEN_SHOWN=1 run_seconds >/dev/null
: >"$WORK/version.ms"
: >"$WORK/window.ms"
for ((i = 0; i < RUNS; i++)); do
  run_seconds --version >>"$WORK/version.ms"
  TILVO_QUIT_WHEN_SHOWN=1 run_seconds >>"$WORK/window.ms"
done
version="$(median <"$WORK/version.ms")"
window="$(median <"$WORK/window.ms")"
echo "runs: $RUNS each, alternating, medians"
echo "--version under Wine:          $version s"
echo "start to window shown (Wine):  $window s"
awk -v w="$window" -v v="$version" 'BEGIN { printf "the window adds:               %.3f s (%.2fx)\n", w - v, w / v }'
