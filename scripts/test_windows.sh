#!/usr/bin/env bash
# Runs the Windows suites under Wine (after scripts/build_windows.sh); extra arguments go to
# ctest. The window's suites draw real windows with Qt's Windows platform, which Wine shows as X
# windows: Wine's server and desktop start first on a virtual X display (Xvfb), kept for the
# whole run and detached from any output (started by the first test instead, they would hold
# that test's output pipe open and ctest would wait on it until the time-out); both are stopped
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib/wine.sh
. scripts/lib/wine.sh
export_wine_env "$PWD/build-win"
start_wine_display "$PWD/build-win"
trap stop_wine_display EXIT
# Each case is a Wine process of its own, which mostly waits on Wine's start: more cases at once
# than cores still shortens the run. TILVO_TEST_JOBS overrides.
# Now and then a Wine process ends within milliseconds, silent, before any code of ours runs
# (seen once in a few thousand starts with many at once): a failed case runs once more, and a
# case that fails twice fails the run. The same cases run natively on Linux without a retry.
status=0
ctest --test-dir build-win --output-on-failure -j "${TILVO_TEST_JOBS:-$(($(nproc) + 2))}" \
  --repeat until-pass:2 --timeout 600 "$@" || status=$?
# ctest names skipped cases without their reason: each skipped case's reason, from its output.
awk '/^\[ RUN      \] / { name = $4 }
     / Skipped\r?$/ { getline reason; sub(/\r$/, "", reason); print "skipped " name ": " reason }' \
  build-win/Testing/Temporary/LastTest.log 2>/dev/null || true
exit "$status"
