# shellcheck shell=bash
# The Wine environment the Windows build's programs run in: the build folder's own Wine profile,
# no debug output, and no offer to install Wine's .NET and HTML engines. The tests get the same
# from cmake/toolchain-mingw64.cmake (CMAKE_CROSSCOMPILING_EMULATOR), which cannot read this
# file: a change here belongs there too.

# Exports WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES for the Windows build in <build folder>.
export_wine_env() {
  export WINEPREFIX="$1/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}
