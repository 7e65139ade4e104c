#!/usr/bin/env bash
# The Windows launcher end to end under Wine, for a user whose name is not ASCII: checks that
# the launcher imports only system DLLs, at load time only those Windows protects, and that a
# winhttp.dll planted beside it is never loaded; builds the payloads with tilvo-tools-build.exe,
# then installs every released product silently for the profile "Zoe Angstrom" written with its
# accents, lists them, uninstalls them and checks the files at each step. Needs the Windows
# build (scripts/build_windows.sh); writes only a temporary folder, removed at the end, and
# the build's own Wine profile.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO="$(pwd)"
BUILD="$REPO/build-win"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tilvo-windows-e2e.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
say() { printf '\n== %s\n' "$*"; }
fail() {
  echo "windows_e2e: $*" >&2
  exit 1
}
# Wine reads the arguments as UTF-8 only in a UTF-8 locale.
export LC_ALL=C.UTF-8
# shellcheck source=lib/wine.sh
. scripts/lib/wine.sh
export_wine_env "$BUILD"
windows_path() { winepath -w "$1" 2>/dev/null; }

say "the launcher imports only system DLLs, at load time only those Windows protects"
# shellcheck source=lib/windows_imports.sh
. scripts/lib/windows_imports.sh
for exe in "$BUILD"/tilvo-tools-installer.exe "$BUILD"/tilvo-tools-build.exe; do
  name="$(basename "$exe")"
  view=$(windows_image_imports "$exe") || fail "cannot read the imports of $exe"
  at_load=$(sed -n 's/^load //p' <<<"$view" | sort -uf)
  delayed=$(sed -n 's/^delay //p' <<<"$view" | sort -uf)
  [ -n "$at_load" ] || fail "$name names no DLL it imports"
  echo "$name at load time: $(paste -sd' ' <<<"$at_load")"
  echo "$name delayed: $(paste -sd' ' <<<"$delayed")"
  while read -r dll; do
    [ -z "$dll" ] || is_system_dll "$dll" || fail "$name imports $dll, which Windows does not ship"
  done <<<"$at_load"$'\n'"$delayed"
  # Windows looks for any other DLL of the load-time imports in the program's folder first.
  while read -r dll; do
    is_protected_dll "$dll" ||
      fail "$name imports $dll at load time, which Windows first looks for beside the program"
  done <<<"$at_load"
  grep -qx 'dependent-load-flags 0x800' <<<"$view" ||
    fail "$name's load configuration does not keep its DLLs to the system folder ($(grep '^dependent' <<<"$view"))"
done

say "payloads built by tilvo-tools-build.exe"
wine "$BUILD/tilvo-tools-build.exe" --dist "$(windows_path "$WORK/dist")" ||
  fail "tilvo-tools-build.exe failed"
[ -n "$(ls -A "$WORK/dist")" ] || fail "no payloads in $WORK/dist"
ls "$WORK/dist"

# The sandboxed machine: a profile named with accents, its roaming and local application
# data, a Harmony 25 preference folder and installation (whose shortcut file the Graph Walker
# patches), and Maya's user folder.
# shellcheck source=lib/wine_sandbox.sh
. scripts/lib/wine_sandbox.sh
USER_NAME="Zo$(printf '\xc3\xab') $(printf '\xc3\x85')ngstr$(printf '\xc3\xb6')m"
make_wine_sandbox "$WORK" "$USER_NAME"
PROFILE="$(wine_sandbox_dir "$WORK" "$USER_NAME" profile)"
STATE="$(wine_sandbox_dir "$WORK" "$USER_NAME" state)"
HARMONY_SCRIPTS="$(wine_sandbox_dir "$WORK" "$USER_NAME" appdata)/Toon Boom Animation/Toon Boom Harmony Premium/2500-scripts"
mkdir -p "$HARMONY_SCRIPTS" "$PROFILE/Documents/maya"
# shellcheck source=lib/harmony.sh
. scripts/lib/harmony.sh
SHORTCUTS="$(harmony_installation "$(wine_sandbox_dir "$WORK" "$USER_NAME" program_files)" --crlf)"
cp "$SHORTCUTS" "$WORK/shortcuts.orig.xml"

launcher() {
  wine_sandbox_run "$WORK" "$USER_NAME" "$BUILD/tilvo-tools-installer.exe" "$@" | tr -d '\r'
}

say "a winhttp.dll planted beside the launcher is never loaded"
# An artist's Downloads folder may hold any DLL. This one marks its own loading in a file beside
# itself, and exports what the launcher takes from WinHTTP, so that a launcher importing it at
# load time would start with it. Wine is told to prefer a winhttp.dll found on the search path to
# its own (n,b), as Windows would; its load trace shows where the real one came from.
PLANTED="$WORK/downloads"
mkdir -p "$PLANTED"
cp "$BUILD/tilvo-tools-installer.exe" "$PLANTED/"
cat >"$WORK/planted.c" <<'C'
#include <wchar.h>
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    wchar_t path[MAX_PATH + 8];
    DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH || length == 0 || length >= MAX_PATH) return TRUE;
    wcscat(path, L".loaded");
    HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI WinHttpGetIEProxyConfigForCurrentUser(void* config) {
    (void)config;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}
C
x86_64-w64-mingw32-gcc -O2 -Wall -Wextra -Werror -shared -o "$PLANTED/winhttp.dll" "$WORK/planted.c" ||
  fail "cannot build the planted winhttp.dll"
# planted_launcher <name> <arguments...>: runs the launcher copy beside the planted DLL, its
# output into $WORK/<name>.out, Wine's load trace into $WORK/<name>.loads and its status into
# PLANTED_STATUS. The proxy variables are cleared: while one is set, the launcher never asks
# WinHTTP.
planted_launcher() {
  local name="$1"
  shift
  PLANTED_STATUS=0
  (
    unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
    export WINEDEBUG=+loaddll WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winhttp=n,b"
    wine_sandbox_run "$WORK" "$USER_NAME" "$PLANTED/tilvo-tools-installer.exe" "$@"
  ) >"$WORK/$name.txt" 2>"$WORK/$name.loads" || PLANTED_STATUS=$?
  tr -d '\r' <"$WORK/$name.txt" | tee "$WORK/$name.out"
  [ -z "$(find "$PLANTED" -name '*.loaded')" ] ||
    fail "the launcher ($*) loaded the winhttp.dll beside it"
}
planted_launcher version --version
[ "$PLANTED_STATUS" = 0 ] || fail "--version beside the planted DLL ended with status $PLANTED_STATUS"
[ "$(cat "$WORK/version.out")" = "$(launcher --version)" ] ||
  fail "--version beside the planted DLL printed something else"
# An online run asks WinHTTP for the user's proxy before its first transfer, which fails at once.
planted_launcher online --silent --online --catalog-url http://127.0.0.1:1
[ "$PLANTED_STATUS" = 1 ] || fail "the online run ended with status $PLANTED_STATUS, not 1"
grep -qF 'cannot fetch http://127.0.0.1:1/catalog.json' "$WORK/online.out" ||
  fail "the online run did not say that it could not fetch the catalog"
grep -qiF 'Loaded L"C:\\windows\\system32\\winhttp.dll"' "$WORK/online.loads" ||
  fail "the online run took WinHTTP from no system folder: $(grep -i winhttp "$WORK/online.loads")"

say "silent install of every released product for the profile $(basename "$PROFILE")"
# The hosts this profile has: a silent install that names a host it cannot find ends with status 1.
launcher --silent --dccs harmony,maya --dist "$(windows_path "$WORK/dist")" |
  tee "$WORK/install.txt" ||
  fail "the install failed"
[ -n "$(ls -A "$HARMONY_SCRIPTS")" ] || fail "nothing installed into $HARMONY_SCRIPTS"
[ -n "$(ls -A "$PROFILE/Documents/maya")" ] || fail "nothing installed for Maya"
cmp -s "$SHORTCUTS" "$WORK/shortcuts.orig.xml" &&
  fail "the Harmony shortcut file was not patched"
[ -f "$STATE/install_manifest.json" ] || fail "no install manifest in $STATE"
# The recorded paths, read back as JSON, name the profile folder exactly.
python3 -c 'import json, sys; print(json.dumps(json.load(open(sys.argv[1], encoding="utf-8")), ensure_ascii=False))' \
  "$STATE/install_manifest.json" | grep -qF "$(basename "$PROFILE")" ||
  fail "the manifest does not name the profile folder $(basename "$PROFILE")"
find "$PROFILE" -type f | sed "s|^$WORK/||" | sort

say "listing"
launcher --list | tee "$WORK/list.txt" || fail "the listing failed"
for product in "$WORK"/dist/*/; do
  product="$(basename "$product")"
  grep -qi "$product" "$WORK/list.txt" || echo "(the listing does not name the folder $product)"
done

say "uninstall"
launcher --uninstall | tee "$WORK/uninstall.txt" || fail "the uninstall failed"
# The shared folders (script-icons, packages, modules) stay, as they would for other plug-ins.
leftovers=$(find "$HARMONY_SCRIPTS" "$PROFILE/Documents/maya" -type f | sed "s|^$WORK/||")
[ -z "$leftovers" ] || fail "left after the uninstall: $leftovers"
cmp -s "$SHORTCUTS" "$WORK/shortcuts.orig.xml" ||
  fail "the Harmony shortcut file was not restored"
say "windows end to end: passed"
