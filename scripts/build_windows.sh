#!/usr/bin/env bash
# One command from a Debian machine to the Windows build: installs the packages (compilers and
# Wine among them), cross-builds the libraries (cached outside the clone), configures ./build-win
# with the MinGW-w64 toolchain and builds the launcher, the tools and the suites. Run the suites
# under Wine with scripts/test_windows.sh. Extra arguments go to the CMake configure step. The
# launcher has its window, over a static Qt that scripts/build_windows_qt.sh provides;
# -DTILVO_WINDOW=OFF builds it without (the command line only).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
prefix="$(bash scripts/build_windows_deps.sh | tail -n 1)"
# The window needs the cross-built Qt: unpacked from the prebuilt archive, or built once (about
# an hour), and cached. It is named on every configure, so that a build folder made before the
# window was the default gets it too; -DTILVO_WINDOW=OFF leaves it out and needs no Qt.
window=(-DTILVO_WINDOW=ON)
shopt -s nocasematch
for arg in "$@"; do
  if [[ "$arg" =~ ^-DTILVO_WINDOW(:BOOL)?=(OFF|0|FALSE|NO)$ ]]; then window=(); fi
done
shopt -u nocasematch
if [ "${#window[@]}" -gt 0 ]; then
  qt_prefix="$(bash scripts/build_windows_qt.sh | tail -n 1)"
  window+=(-DTILVO_WIN_QT_PREFIX="$qt_prefix")
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# CMake reads the toolchain file only when it makes the build folder, and names it an unused
# setting on every later run.
toolchain=()
if [ ! -f build-win/CMakeCache.txt ]; then
  toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake)
fi
# Optimised without debugging data: under Wine no debugger reads it, and it makes the compile
# about 60% slower and the executables several times larger.
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  "${toolchain[@]}" -DTILVO_WIN_DEPS_PREFIX="$prefix" "${launcher[@]}" "${window[@]}" "$@"
# The first start of a Wine profile takes long; make it once, before test discovery needs it.
(
  # shellcheck source=lib/wine.sh
  . scripts/lib/wine.sh
  export_wine_env "$PWD/build-win"
  prepare_wine_profile "$PWD/build-win"
  wineserver --wait || true
)
cmake --build build-win
