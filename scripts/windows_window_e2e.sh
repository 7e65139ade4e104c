#!/usr/bin/env bash
# The Windows launchers that artists download, end to end under Wine on a virtual X display: the
# thin and the offline windowed launchers as the maker's path makes them, frozen by
# tilvo-tools-freeze.exe and signed by publishing (scripts/windows_release_e2e.sh leaves them in
# build-win/signed/, and runs first when they are not there). Each must ask for no console, carry
# the icon and its data. The offline launcher, started without arguments for a sandboxed
# profile, shows its window with its carried products: a screenshot must show it drawn, then one
# product is ticked on one host and Install pressed with pointer events, the strip must turn to
# the success colour and the manifest must record exactly that pair, whose files exist; closing
# the window must end the launcher with status 0 and an empty temporary folder. The thin
# launcher, with no catalog live, must show the dialog saying that the download service cannot be
# reached and end with status 1 when it is closed. Needs the Windows build
# (scripts/build_windows.sh) and the Release build (scripts/test.sh); writes a temporary folder,
# removed at the end, the screenshots (build-win/window_e2e/) and the build's own Wine profile.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO="$(pwd)"
BUILD="$REPO/build-win"
SHOTS="$BUILD/window_e2e"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tilvo-window-e2e.XXXXXX")"
# Wine reads the arguments as UTF-8 only in a UTF-8 locale.
export LC_ALL=C.UTF-8
# shellcheck source=lib/wine.sh
. scripts/lib/wine.sh
# shellcheck source=lib/wine_sandbox.sh
. scripts/lib/wine_sandbox.sh
export_wine_env "$BUILD"
LAUNCHER_PID=""
cleanup() {
  if [ -n "$LAUNCHER_PID" ]; then kill "$LAUNCHER_PID" 2>/dev/null || true; fi
  stop_wine_display
  rm -rf "$WORK"
}
trap cleanup EXIT
say() { printf '\n== %s\n' "$*"; }
fail() {
  echo "windows_window_e2e: $*" >&2
  exit 1
}
# The screenshots are read with Debian's Python and its imaging library (python3-pil): a python3
# earlier on the search path may lack it.
image() { /usr/bin/python3 scripts/lib/window_image.py "$@"; }
windows_path() { winepath -w "$1" 2>/dev/null; }

start_wine_display "$BUILD"
rm -rf "$SHOTS"
mkdir -p "$SHOTS"

say "the signed windowed launchers"
THIN="$BUILD/signed/Tilvo-Tools-Installer.exe"
OFFLINE="$BUILD/signed/Tilvo-Tools-Installer-Offline.exe"
if [ ! -f "$THIN" ] || [ ! -f "$OFFLINE" ]; then bash scripts/windows_release_e2e.sh >/dev/null; fi

# The icon's first image, as the executable's icon resource holds it.
icon_bytes() {
  python3 -c 'import struct, sys
ico = open(sys.argv[1], "rb").read()
size, offset = struct.unpack_from("<II", ico, 6 + 8)
sys.stdout.buffer.write(ico[offset:offset + size])' "$1"
}
icon_bytes installer/assets/tilvo_tools.ico >"$WORK/icon.bin"
for exe in "$THIN" "$OFFLINE"; do
  name="$(basename "$exe")"
  # Read whole first: grep -q stops early, and objdump's broken pipe would fail the pipeline.
  headers="$(x86_64-w64-mingw32-objdump -p "$exe")"
  grep -qE '^Subsystem[[:space:]]+0*2[[:space:]]+\(Windows GUI\)' <<<"$headers" ||
    fail "$name does not ask for the windowed subsystem"
  python3 -c 'import sys; sys.exit(open(sys.argv[2], "rb").read() not in open(sys.argv[1], "rb").read())' \
    "$exe" "$WORK/icon.bin" || fail "$name does not hold the icon"
  # The trailer ends where the signature's certificate table begins.
  python3 -c 'import struct, sys
exe = open(sys.argv[1], "rb").read()
optional = struct.unpack_from("<I", exe, 0x3C)[0] + 24
table = struct.unpack_from("<I", exe, optional + 112 + 4 * 8)[0]
sys.exit(not (table and exe[table - 64:table - 48] == b"TILVO-CARRIED-1\n"))' "$exe" ||
    fail "$name carries no data before its signature"
  # The carried data is a zip archive appended to the executable.
  unzip -Z1 "$exe" 2>/dev/null >"$WORK/$name.members" || true
  grep -qx 'installer/assets/tilvo_tools.ico' "$WORK/$name.members" ||
    fail "$name does not carry the installer's assets"
  echo "$name: windowed, icon, $(wc -l <"$WORK/$name.members") carried files," \
    "$(($(stat -c %s "$exe") / 1000000)) MB"
done
grep -q '^dist/' "$WORK/Tilvo-Tools-Installer.exe.members" &&
  fail "the thin launcher carries payloads"
# The released products, as the Release build's listing names them.
mapfile -t products < <("$REPO/build-release/tilvo-tools-installer" --list |
  sed -n 's/^  \([a-z0-9]*\) .* src=.*/\1/p')
[ "${#products[@]}" -gt 0 ] || fail "the Release build's listing names no product"
for product in "${products[@]}"; do
  grep -q "^dist/$product/" "$WORK/Tilvo-Tools-Installer-Offline.exe.members" ||
    fail "the offline launcher does not carry $product"
done

# The sandboxed profile, named with accents, with a Harmony 25 preference folder and
# installation and Maya's user folder.
USER_NAME="Zo$(printf '\xc3\xab') $(printf '\xc3\x85')ngstr$(printf '\xc3\xb6')m"
make_wine_sandbox "$WORK" "$USER_NAME"
PROFILE="$(wine_sandbox_dir "$WORK" "$USER_NAME" profile)"
STATE="$(wine_sandbox_dir "$WORK" "$USER_NAME" state)"
TEMP_DIR="$(wine_sandbox_dir "$WORK" "$USER_NAME" temp)"
mkdir -p "$(wine_sandbox_dir "$WORK" "$USER_NAME" appdata)/Toon Boom Animation/Toon Boom Harmony Premium/2500-scripts" \
  "$PROFILE/Documents/maya"
# shellcheck source=lib/harmony.sh
. scripts/lib/harmony.sh
harmony_installation "$(wine_sandbox_dir "$WORK" "$USER_NAME" program_files)" --crlf >/dev/null

# start <executable>: starts it without arguments for the sandboxed user, in the background.
start() {
  wine_sandbox_run "$WORK" "$USER_NAME" "$1" >"$WORK/launcher.out" 2>&1 &
  LAUNCHER_PID=$!
}
# finish: waits for the started launcher and sets LAUNCHER_STATUS to its status.
finish() {
  LAUNCHER_STATUS=0
  timeout 60 tail --pid="$LAUNCHER_PID" -f /dev/null ||
    fail "the launcher still runs a minute after its window was closed"
  wait "$LAUNCHER_PID" || LAUNCHER_STATUS=$?
  LAUNCHER_PID=""
}
# window <title pattern>: the X window of the started launcher whose title matches.
window() {
  # A search of its own each time: one search waiting with --sync ends at the first X error, such
  # as a window of Wine's that closes while it is being looked at.
  local found="" deadline=$((SECONDS + 120))
  while [ -z "$found" ] && [ "$SECONDS" -lt "$deadline" ]; do
    found="$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)"
    [ -n "$found" ] || sleep 0.2
  done
  echo "$found"
}
# geometry <window>: "x y width height" of the X window on the display.
geometry() {
  xdotool getwindowgeometry --shell "$1" | sed -n 's/^\(X\|Y\|WIDTH\|HEIGHT\)=//p' | paste -sd' '
}
# shot <window> <name>: the window's screenshot as $SHOTS/<name>.png, whose path it prints.
shot() {
  local x y width height
  read -r x y width height <<<"$(geometry "$1")"
  image grab "$x" "$y" "$width" "$height" "$SHOTS/$2.png"
  echo "$SHOTS/$2.png"
}
# click <window> <x> <y>: a click of the first button at x y of the window.
click() {
  local x y width height
  read -r x y width height <<<"$(geometry "$1")"
  xdotool mousemove --sync "$((x + $2))" "$((y + $3))" click 1
}

say "the offline launcher's window, for the profile $USER_NAME"
start "$OFFLINE"
main="$(window '^Tilvo Tools - Installer ')"
[ -n "$main" ] || fail "no window titled 'Tilvo Tools - Installer ...' appeared: $(cat "$WORK/launcher.out")"
echo "shown: $(xdotool getwindowname "$main")"
# The first frames may still be blank while the window lays itself out.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  image drawn "$(shot "$main" start)" 2>/dev/null && break
  sleep 1
done
image drawn "$SHOTS/start.png" || fail "the window is not drawn"
[ "$(image strip "$SHOTS/start.png")" = muted ] || fail "the strip does not start with the invitation"

read -r box_x box_y <<<"$(image first-box "$SHOTS/start.png")"
click "$main" "$box_x" "$box_y"
sleep 1
image ticked "$(shot "$main" ticked)" "$box_x" "$box_y" || fail "clicking the check box did not tick it"
read -r install_x install_y <<<"$(image install "$SHOTS/ticked.png")"
click "$main" "$install_x" "$install_y"
strip=muted
for _ in $(seq 1 120); do
  sleep 1
  strip="$(image strip "$(shot "$main" finished)")"
  [ "$strip" = muted ] || break
done
[ "$strip" = ok ] || fail "the install did not end in the success colour (strip: $strip)"
# Exactly the ticked pair is installed: one product on one host, every file it recorded in place
# (Wine's drive Z: is this machine's root).
python3 - "$STATE/install_manifest.json" <<'EOF' || fail "the manifest does not record one installed target"
import json, os, sys
installs = json.load(open(sys.argv[1], encoding="utf-8"))["installs"]
pairs = [(key, host, record) for key, entry in installs.items()
         for host, record in entry["dccs"].items()]
print("installed:", ", ".join(f"{key} on {host}" for key, host, _ in pairs))
assert len(pairs) == 1, "expected one product on one host"
paths = pairs[0][2].get("paths") or []
assert paths, "no file recorded"
for path in paths:
    assert path[:2].upper() == "Z:", path
    local = path[2:].replace("\\", "/")
    assert os.path.exists(local), f"recorded but missing: {path}"
print(f"{len(paths)} recorded paths, all present")
EOF

image close "$main"
finish
[ "$LAUNCHER_STATUS" = 0 ] || fail "closing the window ended the launcher with status $LAUNCHER_STATUS"
[ -z "$(ls -A "$TEMP_DIR")" ] || fail "left in the temporary folder: $(ls -A "$TEMP_DIR")"

say "the thin launcher, with no catalog live"
start "$THIN"
dialog="$(window '^Tilvo Tools$')"
[ -n "$dialog" ] || fail "the thin launcher showed no dialog: $(cat "$WORK/launcher.out")"
shot "$dialog" thin_cannot_reach >/dev/null
image close "$dialog"
finish
[ "$LAUNCHER_STATUS" = 1 ] || fail "the thin launcher ended with status $LAUNCHER_STATUS, not 1"
[ -z "$(ls -A "$TEMP_DIR")" ] || fail "left in the temporary folder: $(ls -A "$TEMP_DIR")"
say "windows window end to end: passed (screenshots in $SHOTS)"
