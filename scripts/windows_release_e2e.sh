#!/usr/bin/env bash
# The Windows launchers as artists download them, made by the maker's real path and checked under
# Wine. In a scratch copy of this repository whose product trees are committed: a throwaway key
# and a strict publication (which writes the release module), then tilvo-tools-freeze.exe under
# Wine makes the thin and the offline windowed launchers from the launcher the Windows build made
# (nothing is compiled), then a strict publication with a throwaway code-signing certificate
# signs both, time-stamped by a test time-stamp server on 127.0.0.1, and `osslsigncode verify`
# must accept both. Under Wine the signed offline launcher must say it is frozen, list its carried
# payloads and install one for a profile named with accents; the same launcher with an archive
# injected into its certificate table must still verify and install its own payload, never the
# injected one; cut off after its program, it must end with status 1 and open no path of the
# build tree. The signed launchers are left in build-win/signed/ for
# scripts/windows_window_e2e.sh. Needs the Release build (scripts/test.sh) and the Windows build
# (scripts/build_windows.sh); writes a temporary folder, removed at the end, build-win/signed/
# and the build's own Wine profile.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO="$(pwd)"
BUILD="$REPO/build-win"
TOOLS="$REPO/build-release"
SIGNED="$BUILD/signed"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tilvo-windows-release-e2e.XXXXXX")"
# shellcheck source=lib/codesign_test.sh
. scripts/lib/codesign_test.sh
cleanup() {
  stop_test_tsa "$WORK/certs" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
say() { printf '\n== %s\n' "$*"; }
fail() {
  echo "windows_release_e2e: $*" >&2
  exit 1
}
# Wine reads the arguments as UTF-8 only in a UTF-8 locale.
export LC_ALL=C.UTF-8
# shellcheck source=lib/wine.sh
. scripts/lib/wine.sh
# shellcheck source=lib/wine_sandbox.sh
. scripts/lib/wine_sandbox.sh
export_wine_env "$BUILD"
windows_path() { winepath -w "$1" 2>/dev/null; }
for program in "$TOOLS/tilvo-tools-publish" "$TOOLS/tilvo-tools-keygen" \
  "$BUILD/tilvo-tools-freeze.exe" "$BUILD/tilvo-tools-installer.exe"; do
  [ -x "$program" ] || [ -f "$program" ] || fail "missing $program: build it first"
done

say "a maker's tree: this repository's files, each product tree committed"
TREE="$WORK/tree"
mkdir -p "$TREE"
git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - | tar -xf - -C "$TREE"
for product in "$TREE"/tilvo_*/; do
  git -C "$product" init -q
  git -C "$product" add -A
  git -C "$product" -c user.name=e2e -c user.email=e2e@example.invalid commit -q -m sources
done
"$TOOLS/tilvo-tools-keygen" --repos-root "$TREE" >/dev/null

say "a strict publication writes the release module"
"$TOOLS/tilvo-tools-publish" --repos-root "$TREE" >"$WORK/publish1.txt" ||
  fail "the first publication failed: $(cat "$WORK/publish1.txt")"
RELEASE_ID="$(sed -n 's/^release id: \([0-9a-f]\{7\}\)$/\1/p' "$WORK/publish1.txt")"
[ -n "$RELEASE_ID" ] || fail "the publication printed no release id"
echo "release $RELEASE_ID"

say "tilvo-tools-freeze.exe under Wine, from the launcher beside it"
# No git for Windows here: the gate only warns (the Linux publications around it are strict).
for scope in "" --offline; do
  # shellcheck disable=SC2086 # the empty scope is no argument
  wine "$BUILD/tilvo-tools-freeze.exe" --windowed $scope --dev --repos-root "$(windows_path "$TREE")" |
    tr -d '\r' >"$WORK/freeze.txt" || fail "freezing ${scope:-thin} failed: $(cat "$WORK/freeze.txt")"
  grep -q "release $RELEASE_ID" "$WORK/freeze.txt" ||
    fail "freezing did not carry release $RELEASE_ID: $(cat "$WORK/freeze.txt")"
  grep -q rebuilding "$WORK/freeze.txt" && fail "freezing rebuilt the launcher"
done
THIN="$TREE/installer/out/Tilvo-Tools-Installer.exe"
OFFLINE="$TREE/installer/out/Tilvo-Tools-Installer-Offline.exe"

say "a strict publication signs both launchers"
CERTS="$WORK/certs"
PASSWORD="e2e-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
make_test_code_signing_certificate "$CERTS" "$PASSWORD"
TSA_URL="$(start_test_tsa "$CERTS")"
TILVO_SIGN_PASSWORD="$PASSWORD" "$TOOLS/tilvo-tools-publish" --repos-root "$TREE" \
  --sign-certificate "$CERTS/code_signing.p12" --timestamp-url "$TSA_URL" \
  --sign-ca-file "$CERTS/ca.pem" >"$WORK/publish2.txt" 2>&1 ||
  fail "the signing publication failed: $(cat "$WORK/publish2.txt")"
grep -qF "$PASSWORD" "$WORK/publish2.txt" && fail "the publication showed the certificate's password"
grep -q "carries release" "$WORK/publish2.txt" && fail "$(grep "carries release" "$WORK/publish2.txt")"
[ "$(grep -c '^signing ' "$WORK/publish2.txt")" = 2 ] ||
  fail "the publication did not sign both launchers: $(cat "$WORK/publish2.txt")"
verify() {
  osslsigncode verify -in "$1" -CAfile "$CERTS/ca.pem" -TSA-CAfile "$CERTS/ca.pem" >"$WORK/verify.txt" 2>&1
}
for exe in "$THIN" "$OFFLINE"; do
  verify "$exe" || fail "osslsigncode does not verify $(basename "$exe"): $(cat "$WORK/verify.txt")"
  grep -q "Timestamp Server Signature verification: ok" "$WORK/verify.txt" ||
    fail "$(basename "$exe") carries no verified time stamp: $(cat "$WORK/verify.txt")"
  echo "$(basename "$exe"): signed, time-stamped, verified"
done
rm -rf "$SIGNED"
mkdir -p "$SIGNED"
cp "$THIN" "$OFFLINE" "$SIGNED/"

# The sandboxed profile, named with accents, with Maya's user folder.
USER_NAME="Zo$(printf '\xc3\xab') $(printf '\xc3\x85')ngstr$(printf '\xc3\xb6')m"
# box <name>: a fresh sandbox root for the profile.
box() {
  make_wine_sandbox "$WORK/$1" "$USER_NAME"
  mkdir -p "$(wine_sandbox_dir "$WORK/$1" "$USER_NAME" profile)/Documents/maya"
}
run() {
  local root="$1"
  shift
  wine_sandbox_run "$WORK/$root" "$USER_NAME" "$@" | tr -d '\r'
}
# installed <root>: prints the files the manifest records for tsf on maya, each checked on disk.
installed() {
  python3 - "$(wine_sandbox_dir "$WORK/$1" "$USER_NAME" state)/install_manifest.json" <<'EOF'
import json, os, sys
record = json.load(open(sys.argv[1], encoding="utf-8"))["installs"]["tsf"]["dccs"]["maya"]
for path in record["paths"]:
    local = path[2:].replace("\\", "/")
    assert os.path.exists(local), f"recorded but missing: {path}"
    print(path)
EOF
}

say "the signed offline launcher under Wine"
box plain
run plain "$SIGNED/Tilvo-Tools-Installer-Offline.exe" --selftest >"$WORK/selftest.txt" || true
grep -q "frozen   : True" "$WORK/selftest.txt" || fail "not frozen: $(cat "$WORK/selftest.txt")"
grep -q "bundled (offline snapshot)" "$WORK/selftest.txt" || fail "$(cat "$WORK/selftest.txt")"
run plain "$SIGNED/Tilvo-Tools-Installer-Offline.exe" --list >"$WORK/list.txt" ||
  fail "the listing failed: $(cat "$WORK/list.txt")"
grep -qE '^  tsf .*built=.*maya' "$WORK/list.txt" || fail "no carried payloads listed: $(cat "$WORK/list.txt")"
run plain "$SIGNED/Tilvo-Tools-Installer-Offline.exe" --version | grep -q " - release $RELEASE_ID$" ||
  fail "the signed launcher does not name release $RELEASE_ID"
run plain "$SIGNED/Tilvo-Tools-Installer-Offline.exe" --silent --products tsf --dccs maya \
  >"$WORK/install.txt" || fail "the install failed: $(cat "$WORK/install.txt")"
installed plain >"$WORK/plain.paths" || fail "the install recorded no whole tsf on maya"
echo "installed $(wc -l <"$WORK/plain.paths") recorded paths for $USER_NAME"

say "an archive injected into the certificate table"
INJECTED="$WORK/injected.exe"
python3 - "$SIGNED/Tilvo-Tools-Installer-Offline.exe" "$INJECTED" <<'EOF'
import hashlib, io, struct, sys, zipfile
exe = bytearray(open(sys.argv[1], "rb").read())
pe = struct.unpack_from("<I", exe, 0x3C)[0]
optional = pe + 24
directories = optional + (112 if struct.unpack_from("<H", exe, optional)[0] == 0x20B else 96)
security = directories + 4 * 8
table, size = struct.unpack_from("<II", exe, security)
assert table and table + size == len(exe), "the certificate table is not last"
# The attacker's archive: the genuine members, and a file of theirs in the Maya payload.
genuine = zipfile.ZipFile(io.BytesIO(bytes(exe[:table])))
evil = io.BytesIO()
with zipfile.ZipFile(evil, "w", zipfile.ZIP_STORED) as out:
    for info in genuine.infolist():
        out.writestr(info.filename, genuine.read(info))
        if info.filename.startswith("dist/tsf/maya/") and info.filename.endswith(".py"):
            folder = info.filename.rsplit("/", 1)[0]
    out.writestr(folder + "/INJECTED_BY_ATTACKER.py", "print('not from the maker')\n")
archive = evil.getvalue()
offset = len(exe)
blob = archive + b"TILVO-CARRIED-1\n" + struct.pack("<QQ", offset, len(archive)) + hashlib.sha256(archive).digest()
blob += b"\0" * (-len(blob) % 8)
exe += blob
struct.pack_into("<I", exe, security + 4, size + len(blob))
struct.pack_into("<I", exe, table, struct.unpack_from("<I", exe, table)[0] + len(blob))
# The PE checksum over the new bytes, as a careful attacker recomputes it.
checksum_at = optional + 64
struct.pack_into("<I", exe, checksum_at, 0)
total = 0
for i in range(0, len(exe) - len(exe) % 2, 2):
    total += exe[i] | exe[i + 1] << 8
    total = (total & 0xFFFF) + (total >> 16)
if len(exe) % 2:
    total += exe[-1]
    total = (total & 0xFFFF) + (total >> 16)
struct.pack_into("<I", exe, checksum_at, ((total & 0xFFFF) + (total >> 16) + len(exe)) & 0xFFFFFFFF)
open(sys.argv[2], "wb").write(exe)
EOF
verify "$INJECTED" || fail "the injected launcher no longer verifies: $(cat "$WORK/verify.txt")"
echo "osslsigncode still verifies the injected launcher"
box injected
run injected "$INJECTED" --silent --products tsf --dccs maya >"$WORK/install-injected.txt" ||
  fail "the injected launcher did not install its own payload: $(cat "$WORK/install-injected.txt")"
installed injected >"$WORK/injected.paths" || fail "the injected launcher recorded no whole tsf"
grep -q INJECTED "$WORK/injected.paths" && fail "the injected archive was installed"
find "$WORK/injected" -name 'INJECTED*' | grep -q . && fail "an injected file reached the disk"
[ "$(wc -l <"$WORK/injected.paths")" = "$(wc -l <"$WORK/plain.paths")" ] ||
  fail "the injected launcher installed other files than its own"
echo "installed its own payload, not the injected one"

say "a launcher cut off after its program"
# As a download that broke off would leave it: the carried data and the signature are gone, the
# program and its header, which still names the signature, are there.
CUT="$WORK/cut.exe"
python3 - "$SIGNED/Tilvo-Tools-Installer-Offline.exe" "$CUT" <<'EOF'
import struct, sys
exe = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", exe, 0x3C)[0]
optional = pe + 24
directories = optional + (112 if struct.unpack_from("<H", exe, optional)[0] == 0x20B else 96)
table = struct.unpack_from("<I", exe, directories + 4 * 8)[0]
offset = struct.unpack_from("<Q", exe, table - 64 + 16)[0]
open(sys.argv[2], "wb").write(exe[:offset])
EOF
status=0
(cd "$WORK" && strace -f -qq -e trace=%file -o "$WORK/cut.strace" \
  wine "$CUT" --list >"$WORK/cut.txt" 2>&1) || status=$?
tr -d '\r' <"$WORK/cut.txt"
[ "$status" = 1 ] || fail "the cut-off launcher ended with status $status, not 1"
grep -qE "is (missing|damaged .*) -- download the launcher again" "$WORK/cut.txt" ||
  fail "the cut-off launcher does not say that its data is missing or damaged"
if grep -E "\"$REPO/(installer|tilvo_)" "$WORK/cut.strace" | head -n 3 | grep .; then
  fail "the cut-off launcher looked into the build tree"
fi
say "windows release end to end: passed (signed launchers in $SIGNED)"
