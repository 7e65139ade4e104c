# shellcheck shell=bash
# The version of the Blender on the search path, which names its per-user folder
# (~/.config/blender/<major.minor>): a sandbox that has that folder gets add-ons enabled.

# Prints the major.minor version ("3.4") that `blender --version` states, or fails when there
# is no Blender or it states none. Every line is read, so Blender never writes into a closed pipe.
blender_version() {
  local version
  version=$(blender --version 2>/dev/null |
    awk '!found && /^Blender [0-9]+\.[0-9]+/ { split($2, v, "."); print v[1] "." v[2]; found = 1 }') ||
    true
  [ -n "$version" ] || return 1
  echo "$version"
}
