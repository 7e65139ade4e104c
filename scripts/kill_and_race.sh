#!/usr/bin/env bash
# Repeats, on a throwaway machine under a temporary folder, what a crash and a crowd do to the
# launcher: installs and uninstalls killed with SIGKILL after a random delay, and pairs of
# launchers installing different products at once. Prints how many cases were tried and how
# many held. Usage: scripts/kill_and_race.sh <launcher> <payload folder> [kills] [pairs]
set -u
launcher=$1
dist=$2
kills=${3:-60}
pairs=${4:-20}

root=$(mktemp -d /tmp/tilvo-kill-race-XXXXXX)
trap 'rm -rf "$root"' EXIT
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=lib/sandbox.sh
. "$here/lib/sandbox.sh"
# shellcheck source=lib/harmony.sh
. "$here/lib/harmony.sh"
make_sandbox "$root"
mkdir -p "$root/home/Documents/maya/modules" "$root/bin"
shortcuts=$(harmony_installation "$root/Program Files")
original=$(cat "$shortcuts")
# The launcher sees only the throwaway machine, and no program on its search path.
mapfile -t sandbox < <(sandbox_env "$root")
# Replaces the calling (sub)shell, so that a background launch's $! is the launcher itself.
launch_here() {
    exec env "${sandbox[@]}" PATH="$root/bin" "$launcher" "$@"
}
launch() { (launch_here "$@"); }
manifest="$root/state/install_manifest.json"
install=(--silent --products "tgw,tpf,tsf" --dccs "harmony,maya" --dist "$dist")

files_now() { (cd "$root" && find home "Program Files" -type f -print0 | sort -z | xargs -0 sha256sum); }
manifest_ok() { [ ! -e "$manifest" ] || python3 -c 'import json,sys; assert isinstance(json.load(open(sys.argv[1])), dict)' "$manifest" 2>/dev/null; }
litter() { find "$root/home" "$root/Program Files" "$root/state" -name '*.tmp-*' | wc -l; }

launch "${install[@]}" >/dev/null && launch --uninstall >/dev/null
clean=$(files_now)
patched=""
held=0
killed=0
for ((i = 0; i < kills; i++)); do
    if ((i % 2)); then launch "${install[@]}" >/dev/null; mode=(--uninstall); else mode=("${install[@]}"); fi
    (launch_here "${mode[@]}" >/dev/null 2>&1) &
    pid=$!
    sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    [ $? = 137 ] && killed=$((killed + 1))
    now=$(cat "$shortcuts")
    whole=0
    if [ "$now" = "$original" ]; then whole=1; elif [ -z "$patched" ] || [ "$now" = "$patched" ]; then
        grep -q 'id="General"' "$shortcuts" && whole=1
    fi
    ok=1
    manifest_ok || ok=0
    ((whole)) || ok=0
    launch "${install[@]}" >/dev/null || ok=0
    [ -z "$patched" ] && patched=$(cat "$shortcuts")
    launch --uninstall >/dev/null || ok=0
    [ "$(files_now)" = "$clean" ] || ok=0
    [ "$(litter)" = 0 ] || ok=0
    held=$((held + ok))
done
echo "kills at random moments: $held of $kills held ($killed of them ended by the kill, the rest had finished)"

held=0
for ((i = 0; i < pairs; i++)); do
    launch --silent --products tpf --dccs harmony --dist "$dist" >/dev/null &
    a=$!
    launch --silent --products tsf --dccs maya --dist "$dist" >/dev/null &
    b=$!
    wait "$a" && wait "$b" &&
        python3 -c 'import json,sys; i=json.load(open(sys.argv[1]))["installs"]; assert "harmony" in i["tpf"]["dccs"] and "maya" in i["tsf"]["dccs"]' "$manifest" &&
        launch --uninstall >/dev/null && held=$((held + 1))
done
echo "two installers at once: $held of $pairs held"
