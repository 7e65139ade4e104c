#!/usr/bin/env bash
# End-to-end proof that publishing and installing agree, on a fresh machine, in the maker's own
# order on a copy of this repository: make a throwaway signing key, configure and build the tools
# with its public half, publish the sample products strictly (their trees committed into git, so
# the release gate passes), build the launcher again in the tree that was published from (which
# now holds the generated release module) and check that it names the release; then install every
# released pair online from the published release folder, over file: and over a local HTTP
# server, each into its own sandboxed home.
# Writes only one temporary folder, which it removes at the end together with the seed it made.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
REPO="$(pwd)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tilvo-release-e2e.XXXXXX")"
MAKER="$WORK/maker"
# Beside the copy's sources as the README's test build lies beside the repository's, so that the
# compiler cache finds the same relative paths and only what reads the key or the paths compiles.
BUILD="$MAKER/build-release"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
say() { printf '\n== %s\n' "$*"; }

LAUNCHER_CACHE=()
if command -v ccache >/dev/null; then
  LAUNCHER_CACHE=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$MAKER" CCACHE_NOHASHDIR=1
fi
configure() {
  cmake -S "$MAKER" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILVO_WINDOW=OFF \
    -DTILVO_BUILD_TESTS=OFF -DTILVO_BUILD_BENCH=OFF "${LAUNCHER_CACHE[@]}" "$@" >/dev/null
}

# The maker's side: this repository's committed files, each sample product tree its own clean git
# repository.
mkdir -p "$MAKER"
git -C "$REPO" ls-files -z --cached --others --exclude-standard | (cd "$REPO" && xargs -0 tar -cf -) | tar -xf - -C "$MAKER"
for tree in "$MAKER"/tilvo_*/; do
  git -C "$tree" init -q
  git -C "$tree" add -A
  git -C "$tree" -c user.name=e2e -c user.email=e2e@example.invalid commit -q -m sources
done

say "key generation"
configure
cmake --build "$BUILD" --target tilvo-tools-keygen
"$BUILD/tilvo-tools-keygen" | tee "$WORK/keygen.txt"
KEY="$(sed -n 's/^ *-DTILVO_PUBLIC_KEY_HEX=\([0-9a-f]\{64\}\)$/\1/p' "$WORK/keygen.txt")"
[ -n "$KEY" ] || { echo "keygen printed no -DTILVO_PUBLIC_KEY_HEX line" >&2; exit 1; }
grep -qx 'verify roundtrip: True' "$WORK/keygen.txt"

say "a strict publication with the new key built into the tools"
configure "-DTILVO_PUBLIC_KEY_HEX=$KEY"
cmake --build "$BUILD" --target tilvo-tools-publish tilvo-tools-installer
"$BUILD/tilvo-tools-publish" | tee "$WORK/publish.txt"
if grep -q 'WARNING: the PUBLIC_KEY_HEX' "$WORK/publish.txt"; then
  echo "the tools were built with another key than the seed's" >&2
  exit 1
fi
RELEASE="$MAKER/installer/release"
RELEASE_ID="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["release"])' \
  "$RELEASE/catalog.json")"
[ -f "$MAKER/installer/_release.hpp" ] || { echo "publishing wrote no release module" >&2; exit 1; }

say "the launcher built again in the tree that was published from"
cmake --build "$BUILD" --target tilvo-tools-installer
VERSION_LINE="$("$BUILD/tilvo-tools-installer" --version)"
echo "$VERSION_LINE"
[[ "$VERSION_LINE" == *" - release $RELEASE_ID" ]] ||
  { echo "the launcher built after publishing does not name release $RELEASE_ID" >&2; exit 1; }
# Kept to be served again after the next release, the way a stale mirror would.
mkdir -p "$WORK/first"
cp "$RELEASE/catalog.json" "$RELEASE/catalog.json.sig" "$WORK/first/"

# A sandboxed machine like the demo's: two Harmony versions, the Debian Blender's user folder,
# a Maya folder, its own temporary folder and manifest.
# shellcheck source=lib/sandbox.sh
. scripts/lib/sandbox.sh
# shellcheck source=lib/blender.sh
. scripts/lib/blender.sh
make_box() {
  local box="$1" prefs blender
  make_sandbox "$box"
  prefs="$box/home/.config/Toon Boom Animation/Toon Boom Harmony Premium"
  mkdir -p "$prefs/2400-scripts" "$prefs/2500-scripts" "$box/home/Documents/maya"
  if blender="$(blender_version)"; then mkdir -p "$box/home/.config/blender/$blender"; fi
}

# Every pair the signed catalog names is recorded as installed, with no error.
check_installed() {
  python3 - "$RELEASE/catalog.json" "$1/state/install_manifest.json" <<'PY'
import json, sys
catalog = json.load(open(sys.argv[1], encoding="utf-8"))
manifest = json.load(open(sys.argv[2], encoding="utf-8"))
installs = manifest["installs"]
missing = []
for product in catalog["products"]:
    for host in product["dccs"]:
        record = installs.get(product["key"], {}).get("dccs", {}).get(host)
        if not isinstance(record, dict) or "error" in record:
            missing.append(f"{product['key']}/{host}")
print(f"installed {sum(len(p['dccs']) for p in catalog['products'])} pairs" if not missing
      else "NOT installed: " + ", ".join(missing))
sys.exit(1 if missing else 0)
PY
}

install_from() {
  local box="$1" url="$2" sandbox
  make_box "$box"
  mapfile -t sandbox < <(sandbox_env "$box")
  env "${sandbox[@]}" "$BUILD/tilvo-tools-installer" --silent --online --catalog-url "$url"
  check_installed "$box"
}

say "online install over file:"
install_from "$WORK/box-file" "file://$RELEASE"

say "online install over HTTP on 127.0.0.1"
# The server writes its port into the file and stops when the file is removed.
python3 -u "$REPO/installer/tests/http_server.py" "$RELEASE" "$WORK/port.txt" &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port.txt" ] && break; sleep 0.1; done
PORT="$(cat "$WORK/port.txt")"
install_from "$WORK/box-http" "http://127.0.0.1:$PORT"

say "a second release; a launcher that installed from it refuses the first"
kill "$SERVER_PID" 2>/dev/null || true
SERVER_PID=""
printf 'SECOND_RELEASE = True\n' >"$MAKER/tilvo_puppet_forge/tpf_core/e2e_second_release.py"
git -C "$MAKER/tilvo_puppet_forge" add -A
git -C "$MAKER/tilvo_puppet_forge" -c user.name=e2e -c user.email=e2e@example.invalid \
  commit -q -m "second release"
"$BUILD/tilvo-tools-publish" | tee "$WORK/publish2.txt"
python3 - "$WORK/first/catalog.json" "$RELEASE/catalog.json" <<'PY'
import json, sys
first, second = (json.load(open(name, encoding="utf-8")) for name in sys.argv[1:3])
print(f"release {first['release']} serial {first['serial']} -> "
      f"release {second['release']} serial {second['serial']}, expires {second['expires']}")
sys.exit(0 if second["serial"] == first["serial"] + 1 and second["release"] != first["release"]
         else 1)
PY
# One address serves the second release, then the first again (archives of earlier releases
# stay in the release folder, so the first catalog is whole).
MIRROR="$WORK/mirror"
cp -a "$RELEASE" "$MIRROR"
install_from "$WORK/box-rollback" "file://$MIRROR"
cp "$WORK/first/catalog.json" "$WORK/first/catalog.json.sig" "$MIRROR/"
mapfile -t sandbox < <(sandbox_env "$WORK/box-rollback")
cp "$WORK/box-rollback/state/install_manifest.json" "$WORK/manifest-before.json"
status=0
env "${sandbox[@]}" "$BUILD/tilvo-tools-installer" --silent --online --catalog-url "file://$MIRROR" \
  >"$WORK/rollback.txt" 2>&1 || status=$?
cat "$WORK/rollback.txt"
if [ "$status" -ne 1 ] || ! grep -q "refusing a possible rollback" "$WORK/rollback.txt"; then
  echo "the first release was not refused after the second (status $status)" >&2
  exit 1
fi
cmp -s "$WORK/manifest-before.json" "$WORK/box-rollback/state/install_manifest.json" || {
  echo "the refused catalog changed the install manifest" >&2
  exit 1
}

say "release e2e OK"
