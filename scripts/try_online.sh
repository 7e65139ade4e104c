#!/usr/bin/env bash
# The online install, tried locally end to end: a throwaway signing seed, a launcher built with
# its public key (build-online/), the sample payloads written as archives with a signed catalog
# into a download folder, then `--silent --online --catalog-url file://...` into a sandboxed home.
# Everything it writes lies under _try_online/ and the build folders; the throwaway seed lies in
# build-online/ and signs nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO="$(pwd)"
WORK="$REPO/_try_online"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target tilvo-tools-build make_test_release

rm -rf "$WORK"
mkdir -p "$WORK"
echo "== Sample payloads"
./build/tilvo-tools-build --dist "$WORK/dist"

# The seed lives beside the launcher build that trusts its key, so that a second run rebuilds
# nothing, in a file only its owner can read.
SEED="$REPO/build-online/test.seed"
if [ ! -s "$SEED" ]; then
  mkdir -p build-online
  (umask 077 && head -c 32 /dev/urandom >"$SEED")
fi
PUBLIC_KEY="$(./build/make_test_release --seed-file "$SEED" --public-key)"

echo
echo "== Launcher that trusts the throwaway key $PUBLIC_KEY (build-online/)"
LAUNCHER_OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILVO_BUILD_TESTS=OFF -DTILVO_BUILD_BENCH=OFF
                  "-DTILVO_PUBLIC_KEY_HEX=$PUBLIC_KEY")
if command -v ccache >/dev/null; then LAUNCHER_OPTIONS+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build-online -G Ninja "${LAUNCHER_OPTIONS[@]}"
cmake --build build-online --target tilvo-tools-installer

echo
echo "== Download folder $WORK/release"
./build/make_test_release --seed-file "$SEED" --dist "$WORK/dist" --out "$WORK/release"

# A home with one Harmony scripts folder and a Maya folder; no Harmony installation and no
# Blender, so those steps only report what they did not find.
# shellcheck source=lib/sandbox.sh
. scripts/lib/sandbox.sh
make_sandbox "$WORK"
mkdir -p "$WORK/home/.config/Toon Boom Animation/Toon Boom Harmony Premium/2500-scripts" \
  "$WORK/home/Documents/maya"
mapfile -t SANDBOX_ENV < <(sandbox_env "$WORK")
launcher() { env "${SANDBOX_ENV[@]}" "$REPO/build-online/tilvo-tools-installer" "$@"; }

echo
echo "== Online install from file://$WORK/release"
launcher --silent --online --catalog-url "file://$WORK/release"
echo
echo "== Listing"
launcher --list
echo
echo "A catalog changed after signing is refused:"
sed -i 's/"schema": 1/"schema":  1/' "$WORK/release/catalog.json"
launcher --silent --online --catalog-url "file://$WORK/release" || echo "(exit status $?)"
