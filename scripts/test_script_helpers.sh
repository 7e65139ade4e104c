#!/usr/bin/env bash
# Cases for what the scripts' sourced helpers (scripts/lib/, scripts/debian_source.sh) decide on
# their own, each on a small fixture in a temporary folder: which prebuilt Qt archive may stand
# in for a build, where an unpacked one points, which folders of a cross-build cache a run
# clears, which DLLs the Windows launcher may import, which Blender version a sandbox is made
# for, Harmony's shortcut file with either line end, and that the toolchain file runs Wine as the
# scripts do. Needs no build and no network. Prints each failed case and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts="$(pwd)/scripts"
work="$(mktemp -d "${TMPDIR:-/tmp}/tilvo-script-helpers.XXXXXX")"
trap 'rm -rf "$work"' EXIT
log() { echo "$*" >&2; }
# shellcheck source=debian_source.sh
. "$scripts/debian_source.sh"
# shellcheck source=lib/prebuilt_qt.sh
. "$scripts/lib/prebuilt_qt.sh"
# shellcheck source=lib/windows_imports.sh
. "$scripts/lib/windows_imports.sh"
# shellcheck source=lib/blender.sh
. "$scripts/lib/blender.sh"
# shellcheck source=lib/harmony.sh
. "$scripts/lib/harmony.sh"
# shellcheck source=lib/wine.sh
. "$scripts/lib/wine.sh"

failed=0
cases=0
# expect <case> <expected> <actual>
expect() {
  cases=$((cases + 1))
  if [ "$2" != "$3" ]; then
    printf 'FAILED %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3" >&2
    failed=$((failed + 1))
  fi
}

# --- Which archive stands in for a Qt build -------------------------------------------------
options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DQT_HOST_PATH=/usr
  -DFEATURE_testlib=ON -DFEATURE_gif=OFF -DINPUT_opengl=no)
# A record as the shared archive carries it: the configure command's text, folders unexpanded.
script_record() {
  local source="$1" gcc="$2" testlib="$3"
  cat <<EOF
# qtbase 1.2.3 (Debian source $source), cross-built for x86_64-w64-mingw32 (GCC $gcc, posix threads), static.
# Configured with these options (-DFEATURE_testlib=OFF before):
  TILVO_WIN_DEPS_PREFIX="" cmake -S "\$work/qtbase" -B "\$work/build" -G Ninja \\
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="\$toolchain" \\
    -DCMAKE_INSTALL_PREFIX="\$prefix" -DBUILD_SHARED_LIBS=OFF "\${compiler_launcher[@]}" \\
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="\$host_qt_cmake" \\
    -DFEATURE_testlib:BOOL=$testlib -DFEATURE_gif=OFF -DINPUT_opengl=no \\

EOF
}
# make_archive <name> <record text, or "" for none>: a .tar.xz of one prefix folder and its .sha256.
make_archive() {
  local name="$1" record="$2" folder="$work/make/${1%.tar.xz}"
  rm -rf "$work/make" && mkdir -p "$folder/lib"
  echo "a library" >"$folder/lib/libQt6Core.a"
  if [ -n "$record" ]; then echo "$record" >"$folder/tilvo-qt-build.txt"; fi
  mkdir -p "$work/shared"
  tar -cJf "$work/shared/$name" -C "$work/make" "$(basename "$folder")"
  (cd "$work/shared" && sha256sum "$name" >"$name.sha256")
}
source_dsc=qt6-base_1.2.3+dfsg-4.dsc
archive="$work/shared/qt6-base-1.2.3+dfsg-4-mingw64-gcc12-posix-static.tar.xz"
# why_not <archive> <dsc> <gcc major> <option>...: "match", or the reason the helper gives.
why_not() { prebuilt_qt_matches "$@" && echo match; }

make_archive "$(basename "$archive")" "$(script_record "$source_dsc" 12 ON)"
expect "a record of the configure command's text matches the same options" match \
  "$(why_not "$archive" "$source_dsc" 12 "${options[@]}")"
expect "the folders of the building machine do not count" match \
  "$(why_not "$archive" "$source_dsc" 12 "${options[@]}" -DCMAKE_INSTALL_PREFIX=/elsewhere \
    -DCMAKE_TOOLCHAIN_FILE=/x/toolchain.cmake -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)"
while IFS='|' read -r case dsc gcc extra reason; do
  # shellcheck disable=SC2086 # extra is a list of options or nothing
  expect "$case" "$reason" "$(why_not "$archive" "$dsc" "$gcc" "${options[@]}" $extra)"
done <<EOF
another Debian revision of the source|qt6-base_1.2.3+dfsg-5.dsc|12||$archive was built from $source_dsc, not qt6-base_1.2.3+dfsg-5.dsc
another major compiler version|$source_dsc|13||$archive was built by GCC 12, the cross compiler is GCC 13
an option of another value, the last of a repeated name counting|$source_dsc|12|-DFEATURE_testlib=OFF|$archive was configured otherwise (only there: -DFEATURE_testlib=ON; only here: -DFEATURE_testlib=OFF)
an option the archive lacks|$source_dsc|12|-DFEATURE_zstd=OFF|$archive was configured otherwise (only there: ; only here: -DFEATURE_zstd=OFF)
EOF

# What a from-source build records matches its own options, so an archive of it can stand in.
make_archive "$(basename "$archive")" "$(qt_build_record "$source_dsc" 12 "${options[@]}")"
expect "the record of a build from source matches its options" match \
  "$(why_not "$archive" "$source_dsc" 12 "${options[@]}")"

make_archive "$(basename "$archive")" ""
expect "an archive without a build record" \
  "$archive holds no */tilvo-qt-build.txt that tells how it was built" \
  "$(why_not "$archive" "$source_dsc" 12 "${options[@]}")"

make_archive "$(basename "$archive")" "$(script_record "$source_dsc" 12 ON)"
printf 'x' >>"$archive"
expect "an archive changed after its digest was taken" \
  "$archive does not match its digest in $(basename "$archive").sha256" \
  "$(why_not "$archive" "$source_dsc" 12 "${options[@]}")"
make_archive "$(basename "$archive")" "$(script_record "$source_dsc" 12 ON)"
cp "$archive" "$work/shared/renamed.tar.xz"
expect "a digest file that names another archive" \
  "no renamed.tar.xz.sha256 that names renamed.tar.xz beside $work/shared/renamed.tar.xz" \
  "$(cp "$archive.sha256" "$work/shared/renamed.tar.xz.sha256"
    why_not "$work/shared/renamed.tar.xz" "$source_dsc" 12 "${options[@]}")"
expect "no archive" "no prebuilt Qt at $work/none.tar.xz" \
  "$(why_not "$work/none.tar.xz" "$source_dsc" 12 "${options[@]}")"

# --- Where an unpacked prefix points --------------------------------------------------------
# Built in /var/cache/q/0123456789abcdef with /tmp/s/toolchain.cmake, unpacked to a folder of
# another depth whose name holds what sed and a shell would read as syntax.
old=/var/cache/q/0123456789abcdef
unpacked="$work/unpacked"
prefix="$work/deeper/a b&c|d/fedcba9876543210"
mkdir -p "$unpacked/bin" "$unpacked/lib/cmake/Qt6BuildInternals" "$unpacked/lib/cmake/Qt6"
printf '[Paths]\nPrefix=../\nHostPrefix=../../../../usr\nHostData=..%s\nTargetSpec=win32-g++\n' \
  "$old" >"$unpacked/bin/target_qt.conf"
printf '    set(qtbi_orig_prefix "%s")\n' "$old" \
  >"$unpacked/lib/cmake/Qt6BuildInternals/QtBuildInternalsExtra.cmake"
printf 'set(__qt_initially_configured_toolchain_file "/tmp/s/toolchain.cmake")\n' \
  >"$unpacked/lib/cmake/Qt6/qt.toolchain.cmake"
status=0
relocate_qt_prefix "$unpacked" "$prefix" "/repo/cmake/toolchain-mingw64.cmake" || status=$?
expect "relocating succeeds" 0 "$status"
conf_path() { sed -n "s/^$1=//p" "$unpacked/bin/target_qt.conf"; }
expect "the host prefix, relative to bin/, is /usr" /usr \
  "$(realpath -s -m "$prefix/bin/$(conf_path HostPrefix)")"
expect "the host data, relative to the host prefix, is the new prefix" "$prefix" \
  "$(realpath -s -m "/usr/$(conf_path HostData)")"
expect "the other lines stay" "win32-g++" "$(conf_path TargetSpec)"
expect "Qt's module builds install into the new prefix" "    set(qtbi_orig_prefix \"$prefix\")" \
  "$(cat "$unpacked/lib/cmake/Qt6BuildInternals/QtBuildInternalsExtra.cmake")"
expect "qt-cmake chains this repository's toolchain file" \
  'set(__qt_initially_configured_toolchain_file "/repo/cmake/toolchain-mingw64.cmake")' \
  "$(cat "$unpacked/lib/cmake/Qt6/qt.toolchain.cmake")"

# --- What a run clears of the cache ---------------------------------------------------------
cache="$work/cache"
mkdir -p "$cache"/{apt,sources,resume,notes,work.Ab12Cd,unpack.Ef34Gh} \
  "$cache/0123456789abcdef" "$cache/fedcba9876543210" "$cache/0123456789ABCDEF"
touch "$cache/0123456789abcdef/.complete"
clear_unfinished_prefixes "$cache"
expect "unfinished prefixes and work folders go; apt state, sources, the resumable build and the rest stay" \
  "0123456789ABCDEF 0123456789abcdef apt notes resume sources" \
  "$(find "$cache" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | LC_ALL=C sort | paste -sd' ')"

# --- Which DLLs the Windows launcher may import, and which at load time ---------------------
while read -r dll system protected; do
  answer=no
  if is_system_dll "$dll"; then answer=yes; fi
  expect "$dll is a system DLL: $system" "$system" "$answer"
  answer=no
  if is_protected_dll "$dll"; then answer=yes; fi
  expect "$dll is protected from a file beside the program: $protected" "$protected" "$answer"
done <<'EOF'
KERNEL32.dll yes yes
ws2_32.DLL yes yes
api-ms-win-core-winrt-l1-1-0.dll yes yes
API-MS-WIN-CORE-SYNCH-L1-2-0.DLL yes yes
shcore yes yes
dwrite yes no
WINHTTP.dll yes no
bcrypt.dll yes no
version yes no
zlib1.dll no no
libstdc++-6.dll no no
libwinpthread-1.dll no no
Qt6Core.dll no no
kernel32x.dll no no
api-ms-win.dll no no
EOF

# --- What a Windows image asks of the loader, before and after the post-link step ----------
# A small program that delay-loads WinHTTP and defines a loader configuration, as the launcher
# does: MinGW's ld leaves both directories empty, cmake/pe_directories.py fills them.
if command -v x86_64-w64-mingw32-gcc >/dev/null; then
  cat >"$work/delayed.c" <<'C'
#include <windows.h>
#include <delayimp.h>
#include <winhttp.h>

const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {.Size = sizeof _load_config_used,
                                                         .Reserved1 = 0x800};
const ImgDelayDescr tilvo_delay_imports_end __attribute__((section(".text$3"), aligned(16)));

int main(void) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
    return WinHttpGetIEProxyConfigForCurrentUser(&config) ? 0 : 1;
}
C
  printf 'LIBRARY winhttp.dll\nEXPORTS\nWinHttpGetIEProxyConfigForCurrentUser\n' >"$work/winhttp.def"
  (cd "$work" && x86_64-w64-mingw32-dlltool --input-def winhttp.def --dllname winhttp.dll \
    --output-delaylib libwinhttp.a)
  x86_64-w64-mingw32-gcc -O2 -o "$work/delayed.exe" "$work/delayed.c" -L"$work" -lwinhttp \
    -Wl,--gc-sections -Wl,--require-defined=_load_config_used \
    -Wl,--require-defined=tilvo_delay_imports_end
  loader_view() {
    windows_image_imports "$work/delayed.exe" | grep -Ei '^delay|^dependent|winhttp' | paste -sd' '
  }
  expect "the linked image lists no delayed DLL and no load flags" "dependent-load-flags 0x0" \
    "$(loader_view)"
  python3 "$scripts/../cmake/pe_directories.py" --nm x86_64-w64-mingw32-nm "$work/delayed.exe"
  expect "after the post-link step WinHTTP is delayed and DLLs come from the system folder" \
    "delay winhttp.dll dependent-load-flags 0x800" "$(loader_view)"
else
  log "(no x86_64-w64-mingw32-gcc: the Windows image cases are skipped)"
fi
answer="read"
windows_image_imports "$scripts/test_script_helpers.sh" >/dev/null 2>&1 || answer=refused
expect "a file that is no Windows image is refused" refused "$answer"

# --- The Blender version a sandbox's user folder is named for --------------------------------
# A stand-in blender first on the search path prints what BLENDER_SAYS holds.
mkdir -p "$work/bin"
cat >"$work/bin/blender" <<'SH'
#!/bin/sh
printf '%b' "$BLENDER_SAYS"
SH
chmod +x "$work/bin/blender"
while IFS='|' read -r case says version; do
  expect "Blender's version when it says $case" "$version" \
    "$(PATH="$work/bin:$PATH" BLENDER_SAYS="$says" blender_version || echo "(none)")"
done <<'EOF'
its version first|Blender 3.4.1\n\tbuild date: 2023-01-30\n|3.4
its version after start-up lines that name it|Read prefs: /home/x/.config/blender/4.2/config\nBlender started\nBlender 4.2.1 LTS\n|4.2
two versions|Blender 3.6.0\nBlender 4.0.0\n|3.6
no version|Blender\nunknown option\n|(none)
nothing||(none)
EOF

# --- Harmony's shortcut file ----------------------------------------------------------------
shortcuts="$(harmony_installation "$work/Program Files")"
expect "the shortcut file lies in Harmony 25's installation" \
  "$work/Program Files/Toon Boom Animation/Toon Boom Harmony 25 Premium/resources/shortcuts.xml" \
  "$shortcuts"
crlf_shortcuts="$(harmony_installation "$work/Windows Program Files" --crlf)"
expect "Windows line ends end every line and only those" "$(sed 's/$/\r/' "$shortcuts")" \
  "$(cat "$crlf_shortcuts")"
expect "Unix line ends have no carriage return" 0 "$(grep -c $'\r' "$shortcuts" || true)"

# --- The Wine environment, which the toolchain file repeats ---------------------------------
expect "the toolchain runs Wine as the scripts do" \
  "$(export_wine_env /build
    echo "WINEPREFIX=$WINEPREFIX WINEDEBUG=$WINEDEBUG WINEDLLOVERRIDES=$WINEDLLOVERRIDES")" \
  "$(sed -n '/CMAKE_CROSSCOMPILING_EMULATOR/,/)/p' "$scripts/../cmake/toolchain-mingw64.cmake" |
    grep -oE 'WINEPREFIX=[^ ]* WINEDEBUG=[^ ]* WINEDLLOVERRIDES=[^ ]*' |
    sed 's|[$]{CMAKE_BINARY_DIR}|/build|')"

if [ "$failed" -gt 0 ]; then
  echo "script helpers: $failed of $cases cases failed" >&2
  exit 1
fi
echo "script helpers: all $cases cases hold"
