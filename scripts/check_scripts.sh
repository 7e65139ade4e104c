#!/usr/bin/env bash
# Fails, naming every finding, when shellcheck faults a shell script of the repository: each
# tracked *.sh file and each tracked file whose first line starts a shell (.ci/run, the macOS
# package's .command). Sourced helpers are read along with the scripts that source them
# (.shellcheckrc). Changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v shellcheck >/dev/null || { echo "shellcheck is not installed (scripts/setup.sh installs it)" >&2; exit 2; }
scripts=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  if [[ "$file" == *.sh ]]; then
    scripts+=("$file")
    continue
  fi
  first=""
  IFS= read -r first <"$file" || true
  if [[ "$first" =~ ^#!.*[/[:space:]](ba|da|k)?sh([[:space:]]|$) ]]; then scripts+=("$file"); fi
done < <(git ls-files -z)
if ! shellcheck "${scripts[@]}" >&2; then
  echo "shellcheck faults the scripts above (${#scripts[@]} scripts checked)" >&2
  exit 1
fi
echo "shell scripts: all ${#scripts[@]} pass shellcheck"
