#!/usr/bin/env bash
# The Ansible role end to end, as a studio's deployment engine drives it: the playbook against
# localhost over a sandboxed home, with the payloads of the Release build. The first run installs
# and reports changed, the second finds nothing to do and reports nothing changed, check mode
# reports a deleted file as a change and puts nothing back, and a run for a host the workstation
# lacks fails naming each pair and why.
# Needs build-release/ (scripts/test.sh builds it); writes only into one temporary folder, which
# it removes at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
REPO="$(pwd)"
LAUNCHER="$REPO/build-release/tilvo-tools-installer"
for tool in "$LAUNCHER" "$REPO/build-release/tilvo-tools-build"; do
  [ -x "$tool" ] || { echo "missing $tool: run scripts/test.sh first" >&2; exit 2; }
done
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tilvo-ansible-e2e.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
say() { printf '\n== %s\n' "$*"; }

"$REPO/build-release/tilvo-tools-build" --dist "$WORK/dist" >/dev/null

# A workstation with Harmony 25 and Maya, and no Blender folder: a host it lacks.
# shellcheck source=lib/sandbox.sh
. scripts/lib/sandbox.sh
BOX="$WORK/box"
make_sandbox "$BOX"
mkdir -p "$BOX/home/.config/Toon Boom Animation/Toon Boom Harmony Premium/2500-scripts" \
  "$BOX/home/Documents/maya"

# Ansible's own files stay out of the sandboxed home; no facts, no retry files, plain text.
export ANSIBLE_HOME="$WORK/ansible" ANSIBLE_LOCAL_TEMP="$WORK/ansible/tmp" \
  ANSIBLE_REMOTE_TEMP="$WORK/ansible/remote" ANSIBLE_GATHERING=explicit \
  ANSIBLE_RETRY_FILES_ENABLED=false ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0
printf '[tilvo_workstations]\nlocalhost ansible_connection=local ansible_python_interpreter=%s\n' \
  "$(command -v python3)" >"$WORK/inventory.ini"
# The variables as JSON, so that paths reach the role as they are.
python3 -c 'import json, sys; json.dump({"tilvo_tools_launcher": sys.argv[1],
  "tilvo_tools_dist": sys.argv[2], "tilvo_tools_dccs": ["harmony", "maya"]}, sys.stdout)' \
  "$LAUNCHER" "$WORK/dist" >"$WORK/vars.json"

# Runs the playbook in the sandbox with the given extra arguments; its output goes to <log>.
playbook() {
  local log="$1"
  shift
  mapfile -t sandbox < <(sandbox_env "$BOX")
  env "${sandbox[@]}" ansible-playbook -i "$WORK/inventory.ini" deploy/ansible/site.yml \
    -e "@$WORK/vars.json" "$@" >"$log" 2>&1
}
# Prints the recap's <count> (changed, failed, ...) for localhost.
recap() { sed -n "s/^localhost *:.* $2=\([0-9][0-9]*\).*/\1/p" "$1"; }
expect_recap() {
  local log="$1" changed="$2" failed="$3"
  if [ "$(recap "$log" changed)" != "$changed" ] || [ "$(recap "$log" failed)" != "$failed" ]; then
    cat "$log" >&2
    echo "expected changed=$changed failed=$failed in the recap above" >&2
    exit 1
  fi
}

say "first run installs"
playbook "$WORK/first.log"
expect_recap "$WORK/first.log" 1 0
[ -f "$BOX/state/install_manifest.json" ] || { echo "the first run wrote no manifest" >&2; exit 1; }
[ -d "$BOX/home/Documents/maya/modules/tilvo_stroke_ferry" ] ||
  { echo "the first run installed no Maya module" >&2; exit 1; }
grep '^localhost' "$WORK/first.log"

say "second run changes nothing"
manifest_before="$(sha256sum "$BOX/state/install_manifest.json")"
playbook "$WORK/second.log"
expect_recap "$WORK/second.log" 0 0
grep -A1 -F 'TASK [tilvo_tools : Run the install]' "$WORK/second.log" | grep -q '^skipping:' ||
  { cat "$WORK/second.log" >&2; echo "the second run did not skip the install" >&2; exit 1; }
[ "$(sha256sum "$BOX/state/install_manifest.json")" = "$manifest_before" ] ||
  { echo "the second run rewrote the manifest" >&2; exit 1; }
grep '^localhost' "$WORK/second.log"

say "check mode verifies: intact is unchanged, a deleted file is a change, nothing is written"
playbook "$WORK/check_intact.log" --check
expect_recap "$WORK/check_intact.log" 0 0
module_file="$(find "$BOX/home/Documents/maya/modules/tilvo_stroke_ferry" -type f | sort | head -n 1)"
rm -f "$module_file"
playbook "$WORK/check_damaged.log" --check
expect_recap "$WORK/check_damaged.log" 1 0
[ ! -e "$module_file" ] || { echo "check mode put a file back" >&2; exit 1; }
grep '^localhost' "$WORK/check_damaged.log"

say "a host the workstation lacks fails, naming each pair"
if playbook "$WORK/blocked.log" -e '{"tilvo_tools_dccs": ["blender", "maya"]}'; then
  cat "$WORK/blocked.log" >&2
  echo "the playbook passed for a host with no folder" >&2
  exit 1
fi
expect_recap "$WORK/blocked.log" 0 1
for pair in "tpr on blender: blender not detected" "tsf on blender: blender not detected"; do
  grep -qF "$pair" "$WORK/blocked.log" || {
    cat "$WORK/blocked.log" >&2
    echo "the failure does not name '$pair'" >&2
    exit 1
  }
done
grep -F 'cannot install on localhost' "$WORK/blocked.log"
echo "ansible role end to end: every run as expected"
