# shellcheck shell=bash
# The Wine environment the Windows build's programs run in: the build folder's own Wine profile,
# no debug output, and no offer to install Wine's .NET and HTML engines. The tests get the same
# from cmake/toolchain-mingw64.cmake (CMAKE_CROSSCOMPILING_EMULATOR), which cannot read this
# file: a change here belongs there too. Also the profile's fonts, and the display Wine draws on.

# shellcheck source=display.sh
. "$(dirname "${BASH_SOURCE[0]}")/display.sh"

# Exports WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES for the Windows build in <build folder>.
export_wine_env() {
  export WINEPREFIX="$1/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

# The Windows interface font that the window's theme names and Wine lacks, and the sans-serif
# font of this machine (package fonts-liberation2) that Wine draws in its place: left alone,
# Wine falls back to a serif, and the window would look nothing like what artists see.
WINE_FONT_SUBSTITUTES=("Segoe UI=Liberation Sans")

# Makes the Wine profile of the Windows build in <build folder> once (its first start takes
# long) and gives it the font substitutes above. Expects export_wine_env first; the Wine server
# is left running.
prepare_wine_profile() {
  local build="$1" pair
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init </dev/null >/dev/null 2>&1 || true
  fi
  for pair in "${WINE_FONT_SUBSTITUTES[@]}"; do
    grep -qF "\"${pair%%=*}\"=\"${pair#*=}\"" "$WINEPREFIX/user.reg" 2>/dev/null && continue
    wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "${pair%%=*}" /t REG_SZ \
      /d "${pair#*=}" /f </dev/null >/dev/null 2>&1 ||
      { echo "cannot set the Wine font substitute ${pair%%=*} in $build" >&2; return 1; }
  done
}

# Starts the Wine server of the Windows build in <build folder>, and Wine's desktop, on a
# virtual X display of their own (lib/display.sh), with the profile prepared: Qt's Windows
# platform draws real windows, which Wine shows as X windows there. A server left from an earlier
# run (test discovery during the build, say) would have no display, so it is stopped first. Both
# stay, detached from any output, until stop_wine_display: started by the first program instead,
# Wine's background programs would hold that program's output pipe open.
start_wine_display() {
  wineserver -k >/dev/null 2>&1 || true
  start_virtual_display || return 1
  wineserver -p </dev/null >/dev/null 2>&1
  prepare_wine_profile "$1" || return 1
  wine wineboot </dev/null >/dev/null 2>&1 || true
}

# Stops what start_wine_display started.
stop_wine_display() {
  wineserver -k >/dev/null 2>&1 || true
  stop_virtual_display
}
