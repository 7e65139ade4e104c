#!/usr/bin/env bash
# Cross-builds Qt 6's base module for 64-bit Windows from Debian's own source package, for the
# launcher's window: static, Core, Gui, Widgets, Test (for the window's suites) and the Windows
# platform plug-in only (no OpenGL, network, SQL, D-Bus or printing). The host's Qt tools of the
# same version (moc, rcc, uic from qt6-base-dev-tools) generate the code. The prefix lies outside
# the clone, keyed by what decides its content (the exact source version, the cross compiler and
# the configure options below), so a second run reuses it. A prebuilt archive of the same prefix
# (see below) spares the hour the build takes. Prints the prefix as its last line of output.
# Environment: TILVO_WIN_QT_CACHE (default /var/cache/tilvo-windows-qt), TILVO_WIN_QT_JOBS,
# TILVO_WIN_QT_ARCHIVE (default ../shared/windows-qt/<name> beside the clone).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
toolchain="$repo/cmake/toolchain-mingw64.cmake"
cache_root="${TILVO_WIN_QT_CACHE:-/var/cache/tilvo-windows-qt}"
host_qt_cmake=/usr/lib/x86_64-linux-gnu/cmake
log() { echo "build_windows_qt: $*" >&2; }

# Qt's configure options, less the folders of this machine (toolchain file, install prefix,
# host Qt's CMake folder, compiler launcher), which are added where it runs. These lines, the
# exact source version and the compiler make the prefix's key: changing an option builds a new
# prefix, tidying the rest of this script keeps the one there is. Raise build_steps when a step
# other than these options changes what lands in the prefix.
# Qt brings its own copies of the small libraries it needs (PNG, HarfBuzz, PCRE2, double-
# conversion): none is looked up on the host. zlib is the MinGW sysroot's static one, which the
# launcher links anyway, so the executable holds a single copy.
# The launcher sets the Fusion style itself, so the Windows Vista style plug-in is left out.
# Debian's source lacks the Wintab header that pen tablet input needs, so tablet events are off.
build_steps=1
qt_options=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
  -DQT_HOST_PATH=/usr -DQT_QMAKE_TARGET_MKSPEC=win32-g++
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DFEATURE_pkg_config=OFF -DFEATURE_system_zlib=ON
  -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_freetype=OFF
  -DFEATURE_freetype=OFF -DFEATURE_fontconfig=OFF -DFEATURE_icu=OFF -DFEATURE_zstd=OFF
  -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF
  -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF
  -DFEATURE_testlib=ON -DFEATURE_concurrent=OFF -DFEATURE_printsupport=OFF
  -DFEATURE_gif=OFF -DFEATURE_jpeg=OFF -DFEATURE_ico=OFF
  -DFEATURE_style_windowsvista=OFF -DFEATURE_textodfwriter=OFF
  -DFEATURE_tabletevent=OFF -DFEATURE_androiddeployqt=OFF
)

# shellcheck source=debian_source.sh
. "$here/debian_source.sh"
# shellcheck source=lib/prebuilt_qt.sh
. "$here/lib/prebuilt_qt.sh"
open_source_cache "$cache_root" || exit 1
dsc=$(download_source "$cache_root" qt6-base) || exit 1

# A cross build of Qt runs the host's tools, which must be of the very same version.
source_version=$(sed -n 's/^Version: //p' "$dsc" | sed 's/^[0-9]*://; s/[+~-].*//')
host_version=$(/usr/lib/qt6/libexec/moc -v 2>/dev/null | awk '{print $NF}') || host_version=""
if [ "$host_version" != "$source_version" ]; then
  log "the host's Qt tools are ${host_version:-missing}, the source is $source_version:" \
    "install qt6-base-dev-tools $source_version"
  exit 1
fi

key=$({
  echo "$(basename "$dsc"), build steps $build_steps"
  printf '%s\n' "${qt_options[@]}"
} | prefix_key) || exit 1
prefix="$cache_root/$key"
if [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi
clear_unfinished_prefixes "$cache_root"

# A prebuilt prefix, checked against its digest and against what this script would build, is
# unpacked under the same key. Qt's CMake packages find themselves wherever the prefix lies; the
# few files that name the folder it was built in are pointed at the new one.
gcc_major="$(x86_64-w64-mingw32-g++-posix -dumpversion)"
gcc_major="${gcc_major%%[!0-9]*}"
dsc_name="$(basename "$dsc")"
archive_name="qt6-base-${dsc_name#qt6-base_}"
archive_name="${archive_name%.dsc}-mingw64-gcc$gcc_major-posix-static.tar.xz"
archive="${TILVO_WIN_QT_ARCHIVE:-$(cd "$repo/.." && pwd)/shared/windows-qt/$archive_name}"
if why_not=$(prebuilt_qt_matches "$archive" "$dsc_name" "$gcc_major" "${qt_options[@]}"); then
  log "unpacking $archive into $prefix"
  unpacked="$(mktemp -d "$cache_root/unpack.XXXXXX")"
  tar -xJf "$archive" -C "$unpacked"
  folders=("$unpacked"/*/)
  if [ "${#folders[@]}" -ne 1 ] || [ ! -f "${folders[0]}tilvo-qt-build.txt" ]; then
    log "$archive does not hold one prefix folder with its build record"
    exit 1
  fi
  relocate_qt_prefix "${folders[0]%/}" "$prefix" "$toolchain"
  mv "${folders[0]%/}" "$prefix"
  rm -rf "$unpacked"
  touch "$prefix/.complete"
  log "done: $prefix"
  echo "$prefix"
  exit 0
fi
log "$why_not: building Qt from source"
jobs="${TILVO_WIN_QT_JOBS:-$(nproc)}"
# The build takes about an hour: one that stops (cut short, or failed on something mended since)
# resumes where it stopped, from a folder kept for its key until the prefix is finished. ccache,
# where installed, makes a build under a new key cheap when the sources are the same.
work="$cache_root/resume"
if [ "$(cat "$work/key" 2>/dev/null)" != "$key" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  echo "$key" >"$work/key"
fi
compiler_launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$work" CCACHE_NOHASHDIR=1
  compiler_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
log "building into $prefix"

if [ ! -d "$work/qtbase" ]; then
  rm -rf "$work/qtbase.part"
  dpkg-source --no-check -x "$dsc" "$work/qtbase.part" >&2
  mv "$work/qtbase.part" "$work/qtbase"
fi
TILVO_WIN_DEPS_PREFIX="" cmake -S "$work/qtbase" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DQT_HOST_PATH_CMAKE_DIR="$host_qt_cmake" "${compiler_launcher[@]}" "${qt_options[@]}" \
  >"$work/configure.log" 2>&1 || { tail -n 60 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >"$work/install.log" 2>&1 ||
  { tail -n 40 "$work/install.log" >&2; exit 1; }
cp "$work/build/config.summary" "$prefix/config.summary"
qt_build_record "$dsc_name" "$gcc_major" "${qt_options[@]}" >"$prefix/tilvo-qt-build.txt"

touch "$prefix/.complete"
rm -rf "$work"
log "done: $prefix"
echo "$prefix"
