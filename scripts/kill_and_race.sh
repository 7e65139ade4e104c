#!/usr/bin/env bash
# Repeats, on a throwaway machine under a temporary folder, what a crash and a crowd do to the
# launcher: installs and uninstalls killed with SIGKILL after a random delay, and pairs of
# launchers installing different products at once. After each kill the manifest must parse,
# Harmony's shortcut file must be whole, and a new install and uninstall must bring the machine
# back to its clean files with no temporary file left; after each pair both products must be
# recorded. Prints how many cases were tried and how many held, each failed case with its
# reason, and fails when one did.
# Usage: scripts/kill_and_race.sh <launcher> <payload folder> [kills] [pairs]
set -euo pipefail
fail() {
  echo "kill_and_race: $*" >&2
  exit 1
}
if [ "$#" -lt 2 ] || [ "$#" -gt 4 ]; then
  fail "usage: scripts/kill_and_race.sh <launcher> <payload folder> [kills] [pairs]"
fi
[[ -f "$1" && -x "$1" ]] || fail "no launcher at $1"
[ -d "$2" ] || fail "no payload folder at $2"
[[ "${3:-0}" =~ ^[0-9]+$ && "${4:-0}" =~ ^[0-9]+$ ]] || fail "the counts must be numbers"
# Absolute, since the launcher runs with a search path of the sandbox's own.
launcher="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
dist="$(cd "$2" && pwd)"
kills=${3:-60}
pairs=${4:-20}
here="$(cd "$(dirname "$0")" && pwd)"

root=$(mktemp -d /tmp/tilvo-kill-race-XXXXXX)
trap 'rm -rf "$root"' EXIT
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
launch() { (launch_here "$@") >/dev/null; }
manifest="$root/state/install_manifest.json"
install=(--silent --products "tgw,tpf,tsf" --dccs "harmony,maya" --dist "$dist")

files_now() {
  (cd "$root" && find home "Program Files" -type f -print0 | sort -z | xargs -0 -r sha256sum)
}
manifest_ok() {
  [ ! -e "$manifest" ] ||
    python3 -c 'import json,sys; assert isinstance(json.load(open(sys.argv[1])), dict)' \
      "$manifest" 2>/dev/null
}
litter() { find "$root/home" "$root/Program Files" "$root/state" -name '*.tmp-*' | wc -l; }
both_recorded() {
  python3 -c 'import json,sys; i=json.load(open(sys.argv[1]))["installs"]; assert "harmony" in i["tpf"]["dccs"] and "maya" in i["tsf"]["dccs"]' \
    "$manifest" 2>/dev/null
}

launch "${install[@]}" || fail "the first install failed, before any kill"
launch --uninstall || fail "the first uninstall failed, before any kill"
clean=$(files_now)

# A case fails with the first check that does not hold; the run goes on to the next case.
failures=()
case_failed() {
  echo "kill_and_race: $*" >&2
  failures+=("$*")
}

patched=""
held=0
killed=0
for ((i = 1; i <= kills; i++)); do
  if ((i % 2)); then
    mode=("${install[@]}")
    what="install"
  else
    mode=(--uninstall)
    what="uninstall"
    if ! launch "${install[@]}"; then
      case_failed "kill $i: the install before the killed uninstall failed"
      launch --uninstall || true
      continue
    fi
  fi
  delay="0.0$((RANDOM % 10))$((RANDOM % 10))"
  (launch_here "${mode[@]}" >/dev/null 2>&1) &
  pid=$!
  sleep "$delay"
  kill -9 "$pid" 2>/dev/null || true
  status=0
  wait "$pid" 2>/dev/null || status=$?
  if [ "$status" = 137 ]; then killed=$((killed + 1)); fi
  case="kill $i (an $what killed after $delay s)"

  now=$(cat "$shortcuts" 2>/dev/null) || now=""
  whole=0
  if [ "$now" = "$original" ]; then
    whole=1
  elif [ -z "$patched" ] || [ "$now" = "$patched" ]; then
    if grep -q 'id="General"' "$shortcuts"; then whole=1; fi
  fi
  if ! manifest_ok; then
    case_failed "$case: the manifest does not parse"
  elif ((!whole)); then
    case_failed "$case: Harmony's shortcut file is missing, or neither the original nor the patched one"
  elif ! launch "${install[@]}"; then
    case_failed "$case: the install after it failed"
  else
    if [ -z "$patched" ]; then patched=$(cat "$shortcuts"); fi
    if ! launch --uninstall; then
      case_failed "$case: the uninstall after it failed"
    elif [ "$(files_now)" != "$clean" ]; then
      case_failed "$case: the uninstall after it left other files than before the first install"
    elif [ "$(litter)" != 0 ]; then
      case_failed "$case: temporary files (*.tmp-*) are left: $(litter)"
    else
      held=$((held + 1))
      continue
    fi
  fi
  # Start the next case from a clean machine whatever this one left.
  launch --uninstall || true
done
echo "kills at random moments: $held of $kills held ($killed of them ended by the kill, the rest had finished)"

pairs_held=0
for ((i = 1; i <= pairs; i++)); do
  launch --silent --products tpf --dccs harmony --dist "$dist" &
  a=$!
  launch --silent --products tsf --dccs maya --dist "$dist" &
  b=$!
  status_a=0
  status_b=0
  wait "$a" || status_a=$?
  wait "$b" || status_b=$?
  if [ "$status_a" != 0 ] || [ "$status_b" != 0 ]; then
    case_failed "pair $i: an installer failed (status $status_a for tpf, $status_b for tsf)"
  elif ! both_recorded; then
    case_failed "pair $i: the manifest does not record both tpf for Harmony and tsf for Maya"
  elif ! launch --uninstall; then
    case_failed "pair $i: the uninstall after it failed"
    continue
  else
    pairs_held=$((pairs_held + 1))
    continue
  fi
  launch --uninstall || true
done
echo "two installers at once: $pairs_held of $pairs held"

if [ "${#failures[@]}" -gt 0 ]; then
  fail "${#failures[@]} of $((kills + pairs)) cases failed; the first: ${failures[0]}"
fi
