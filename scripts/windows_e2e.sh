#!/usr/bin/env bash
# The Windows launcher end to end under Wine, for a user whose name is not ASCII: checks that
# the launcher imports only system DLLs, builds the payloads with tilvo-tools-build.exe, then
# installs every released product silently for the profile "Zoe Angstrom" written with its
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

say "the launcher imports only system DLLs"
# shellcheck source=lib/windows_imports.sh
. scripts/lib/windows_imports.sh
for exe in "$BUILD"/tilvo-tools-installer.exe "$BUILD"/tilvo-tools-build.exe; do
  imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -uf) ||
    fail "cannot read the imports of $exe"
  [ -n "$imports" ] || fail "$(basename "$exe") names no DLL it imports"
  echo "$(basename "$exe"): $(paste -sd' ' <<<"$imports")"
  while read -r dll; do
    is_system_dll "$dll" || fail "$(basename "$exe") imports $dll, which Windows does not ship"
  done <<<"$imports"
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
