#!/usr/bin/env bash
# Cross-builds the static Windows libraries that Debian ships no MinGW build of (PCRE2, libzip
# with the Windows crypto backend, libcurl with Schannel, GoogleTest, and the header-only
# nlohmann-json and CLI11 so that no host header reaches the Windows build) from Debian's own
# source packages. The prefix lies outside the clone, keyed by what decides its content (the
# exact source versions, the cross compiler and the options below), so a second run reuses it.
# Prints the prefix as its last line of output.
# Environment: TILVO_WIN_DEPS_CACHE (default /var/cache/tilvo-windows-deps).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
toolchain="$here/../cmake/toolchain-mingw64.cmake"
cache_root="${TILVO_WIN_DEPS_CACHE:-/var/cache/tilvo-windows-deps}"
source_packages=(pcre2 libzip curl googletest nlohmann-json3 cli11)
log() { echo "build_windows_deps: $*" >&2; }

# How each library is configured. These lines, the exact source versions and the compiler make
# the prefix's key: changing an option builds a new prefix, tidying the rest of this script
# keeps the one there is. Raise build_steps when a step other than these options changes what
# lands in the prefix (the .pc edits below, say).
build_steps=1
common_options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF)
pcre2_options=(-DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF
  -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_JIT=ON)
libzip_options=(-DENABLE_WINDOWS_CRYPTO=ON -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF
  -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF
  -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  -DZLIB_USE_STATIC_LIBS=ON)
# Schannel verifies against the Windows certificate store, so no CA bundle ships; Unicode makes
# file: URLs open UTF-8 paths through the wide API.
curl_options=(-DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF
  -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON -DENABLE_UNICODE=ON
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  -DZLIB_USE_STATIC_LIBS=ON)
googletest_options=(-DBUILD_GMOCK=ON -DINSTALL_GTEST=ON)
json_options=(-DJSON_BuildTests=OFF -DJSON_Install=ON)
cli11_options=(-DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF
  -DCLI11_PRECOMPILED=OFF)

# shellcheck source=debian_source.sh
. "$here/debian_source.sh"
open_source_cache "$cache_root" || exit 1

declare -A dsc
for package in "${source_packages[@]}"; do
  dsc[$package]=$(download_source "$cache_root" "$package") || exit 1
done

key=$({
  echo "build steps $build_steps; every library: ${common_options[*]}"
  echo "$(basename "${dsc[pcre2]}"): ${pcre2_options[*]}"
  echo "$(basename "${dsc[libzip]}"): ${libzip_options[*]}"
  echo "$(basename "${dsc[curl]}"): ${curl_options[*]}"
  echo "$(basename "${dsc[googletest]}"): ${googletest_options[*]}"
  echo "$(basename "${dsc[nlohmann-json3]}"): ${json_options[*]}"
  echo "$(basename "${dsc[cli11]}"): ${cli11_options[*]}"
} | prefix_key) || exit 1
prefix="$cache_root/$key"
if [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi
clear_unfinished_prefixes "$cache_root"
jobs="${TILVO_WIN_DEPS_JOBS:-$(nproc)}"
work="$(mktemp -d "$cache_root/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export TILVO_WIN_DEPS_PREFIX="$prefix"
log "building into $prefix"

# Unpacks a downloaded source package (with Debian's patches applied) and prints its folder.
unpack() {
  local package="$1"
  dpkg-source --no-check -x "${dsc[$package]}" "$work/$package" >&2
  echo "$work/$package"
}

# Every library: static, Release, cross-compiled with the project's own toolchain file.
cmake_build() {
  local name="$1" source
  shift
  log "$name"
  source=$(unpack "$name")
  if ! { cmake -S "$source" -B "$work/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$prefix" "${common_options[@]}" "$@" &&
    cmake --build "$work/build-$name" -j "$jobs" &&
    cmake --install "$work/build-$name"; } >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log" >&2
    log "$name failed (the last lines of its log above)"
    exit 1
  fi
}

# A consumer of a static build must say so in its compile flags; pkg-config without --static
# must still name the private libraries.
static_pc() {
  local pc="$1" define="$2"
  sed -i -e "s|^Cflags: \(.*\)$|Cflags: \1 $define|" "$pc"
  local private
  private=$(sed -n 's/^Libs.private: *//p' "$pc")
  [ -z "$private" ] || sed -i -e "s|^Libs: \(.*\)$|Libs: \1 $private|" "$pc"
}

cmake_build pcre2 "${pcre2_options[@]}"
static_pc "$prefix/lib/pkgconfig/libpcre2-8.pc" -DPCRE2_STATIC
cmake_build libzip "${libzip_options[@]}"
static_pc "$prefix/lib/pkgconfig/libzip.pc" -DZIP_STATIC
cmake_build curl "${curl_options[@]}"
cmake_build googletest "${googletest_options[@]}"
cmake_build nlohmann-json3 "${json_options[@]}"
cmake_build cli11 "${cli11_options[@]}"

touch "$prefix/.complete"
log "done: $prefix"
echo "$prefix"
