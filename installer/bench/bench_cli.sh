#!/usr/bin/env bash
# Start-up cost of the launcher's quick modes against a Python interpreter that merely imports
# what a scripted installer needs (json, zipfile, ssl, urllib.request), measured in the same run.
# Usage: installer/bench/bench_cli.sh [build folder] [runs]   (goal: at least 5x faster)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build}"
RUNS="${2:-20}"
LAUNCHER="$BUILD/tilvo-tools-installer"
[ -x "$LAUNCHER" ] || { echo "no launcher at $LAUNCHER (build it first)" >&2; exit 1; }

# The listing reads a manifest and the host folders: give it an empty sandbox of its own.
SANDBOX="$(mktemp -d)"
trap 'rm -rf "$SANDBOX"' EXIT
# shellcheck source=../../scripts/lib/sandbox.sh
. scripts/lib/sandbox.sh
make_sandbox "$SANDBOX"
export_sandbox_env "$SANDBOX"

# Median wall time in microseconds of RUNS runs of the command, after one warm-up run.
median_us() {
  "$@" >/dev/null 2>&1 || true
  local times=() start end
  for ((i = 0; i < RUNS; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# The interpreter itself, not a version-manager shim in front of it, so Python is not overcharged.
PYTHON="$(python3 -c 'import sys; print(sys.executable)')"
python_us=$(median_us "$PYTHON" -c "import json, zipfile, ssl, urllib.request")
version_us=$(median_us "$LAUNCHER" --version)
list_us=$(median_us "$LAUNCHER" --list)
# What starting any program costs here, timer included: the floor under every figure above.
floor_us=$(median_us /bin/true)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
printf 'runs per command: %d (median wall time)\n' "$RUNS"
printf '%-48s %8d us   (%s)\n' "python3 -c 'import json, zipfile, ssl, urllib.request'" "$python_us" "$PYTHON"
printf '%-48s %8d us   %sx faster\n' "tilvo-tools-installer --version" "$version_us" "$(ratio "$python_us" "$version_us")"
printf '%-48s %8d us   %sx faster\n' "tilvo-tools-installer --list" "$list_us" "$(ratio "$python_us" "$list_us")"
printf '%-48s %8d us   (start-up floor)\n' "/bin/true" "$floor_us"
