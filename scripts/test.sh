#!/usr/bin/env bash
# Fresh machine to green tests: install packages, build the Release configuration (tools, suites
# and benchmarks, warnings as errors) into ./build-release, run every suite.
# Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Objects are cached by content, so the release check's second Release build of the same
# sources (scripts/release_e2e.sh) costs little.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@"
cmake --build build-release
ctest --test-dir build-release --output-on-failure -j "$(nproc)" --timeout 600
