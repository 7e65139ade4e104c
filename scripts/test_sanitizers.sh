#!/usr/bin/env bash
# Every suite under AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer: builds the
# tools and suites into ./build-asan (-O1, assertions on, warnings as errors; no benchmarks) and
# runs them. The window is left out: Qt's own allocations that live until exit would drown the
# leak report; its suites run in the Release build. The first finding stops the program that made it, so its test fails.
# Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DTILVO_SANITIZE=ON -DTILVO_BUILD_BENCH=OFF -DTILVO_WINDOW=OFF "$@"
cmake --build build-asan
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 900
