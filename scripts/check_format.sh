#!/usr/bin/env bash
# Fails, naming the files, when a C++ source under installer/ differs from what clang-format
# (the repository's .clang-format) would make of it. Changes nothing; to mend, run
#   git ls-files 'installer/*.cpp' 'installer/*.hpp' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is not installed (scripts/setup.sh installs it)" >&2; exit 2; }
mapfile -t sources < <(git ls-files 'installer/*.cpp' 'installer/*.hpp')
unformatted=()
for source in "${sources[@]}"; do
  clang-format --dry-run --Werror "$source" >/dev/null 2>&1 || unformatted+=("$source")
done
if [ "${#unformatted[@]}" -gt 0 ]; then
  echo "not formatted with clang-format (${#unformatted[@]} of ${#sources[@]} files):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "formatting: all ${#sources[@]} C++ sources match .clang-format"
