# shellcheck shell=bash
# The throwaway machine the scripts run the launcher on, all under one folder <root>: a home
# (HOME, with the XDG configuration, data and cache folders inside it), a temporary folder
# (tmp/), the launcher's install state (state/) and the folder Windows software is installed to
# (Program Files/). A program started with this environment sees nothing of the real user's.

# Prints the sandbox's environment, one NAME=value a line, for env(1) (ProgramFiles(x86) is no
# shell variable name): mapfile -t sandbox < <(sandbox_env "$root"); env "${sandbox[@]}" ...
sandbox_env() {
  local root="$1"
  printf '%s\n' "HOME=$root/home" "XDG_CONFIG_HOME=$root/home/.config" \
    "XDG_DATA_HOME=$root/home/.local/share" "XDG_CACHE_HOME=$root/home/.cache" \
    "TMPDIR=$root/tmp" "TILVO_TOOLS_MANIFEST_DIR=$root/state" \
    "ProgramFiles=$root/Program Files" "ProgramFiles(x86)="
}

# Exports the sandbox's environment into the calling shell, for a script that runs everything
# in it. ProgramFiles(x86) stays unset, which says the same as empty.
export_sandbox_env() {
  local assignment
  while IFS= read -r assignment; do
    if [[ "$assignment" != "ProgramFiles(x86)="* ]]; then export "${assignment?}"; fi
  done < <(sandbox_env "$1")
}

# Makes the sandbox's folders under <root> that a run needs before it starts.
make_sandbox() {
  local root="$1"
  mkdir -p "$root/home/.config" "$root/tmp" "$root/state" "$root/Program Files"
}
