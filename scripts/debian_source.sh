# shellcheck shell=bash
# Sourced by the Windows cross-build scripts: fetches Debian's own source packages through a
# private deb-src list that names the mirrors of the machine's own apt sources (no host is
# written here), and keys the prefixes built from them. The functions answer through what they
# print and their status and never end the caller's shell: callers check each status. Messages
# go to log(), which the caller defines. A source cache <root> holds apt/ (the private apt
# state), sources/ (the downloaded packages) and one prefix folder per key.

# Prints deb-src lines with the mirrors and suites of the machine's own apt sources (deb822
# .sources files and one-line .list files alike). Fails when there is none.
source_list() {
  local file lines=""
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    lines+=$(sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$file") || return 1
    lines+=$'\n'
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    lines+=$(awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) {
            opts = (signed != "") ? "[signed-by=" signed "] " : ""
            print "deb-src " opts u[i] " " s[j] " " comps
          }
        }
        types = uris = suites = comps = signed = ""; enabled = 1
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      {
        key = $1; sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
        if (key == "Types") types = $0
        else if (key == "URIs") uris = $0
        else if (key == "Suites") suites = $0
        else if (key == "Components") comps = $0
        else if (key == "Signed-By") signed = $0
        else if (key == "Enabled" && tolower($0) == "no") types = ""
      }
      END { flush() }' "$file") || return 1
    lines+=$'\n'
  done
  lines=$(grep -v '^$' <<<"$lines") || { log "no deb lines in /etc/apt/sources.list{,.d}"; return 1; }
  echo "$lines"
}

# apt-get or apt-cache on the private list of the source cache <root>, beside the machine's own
# apt state: apt_private <root> <tool> [arguments].
apt_private() {
  local root="$1" tool="$2"
  shift 2
  "$tool" -q -o Dir::Etc::SourceList="$root/apt/sources.list" -o Dir::Etc::SourceParts=- \
    -o Dir::State::Lists="$root/apt/lists" -o Dir::Cache="$root/apt/cache" \
    -o Debug::NoLocking=1 "$@"
}

# Makes the source cache <root>, takes its lock for the rest of the calling shell (on file
# descriptor 9: two runs on one machine take turns, so neither builds into a prefix the other is
# filling), writes the private source list and refreshes its package lists. Offline, the lists
# of an earlier run still name the versions built then.
open_source_cache() {
  local root="$1"
  mkdir -p "$root/apt/lists/partial" "$root/apt/cache/archives/partial" "$root/sources" || return 1
  exec 9>"$root/.lock" || return 1
  flock 9 || return 1
  source_list >"$root/apt/sources.list" || return 1
  if ! apt_private "$root" apt-get update >&2; then
    log "apt-get update failed; using the lists of an earlier run"
  fi
}

# Downloads one source package into the cache <root> and prints its .dsc path: the newest
# version that the mirror serves (a security suite's pool may lack a version its list names).
# download_source <root> <package>
download_source() {
  local root="$1" package="$2" versions version
  versions=$(apt_private "$root" apt-cache showsrc --only-source "$package" |
    sed -n 's/^Version: //p' | sort -u -V -r) || return 1
  for version in $versions; do
    if (cd "$root/sources" && apt_private "$root" apt-get source --download-only "$package=$version" >&2); then
      echo "$root/sources/${package}_${version#*:}.dsc"
      return 0
    fi
    log "$package $version could not be downloaded; trying an older version"
  done
  log "no version of the source package $package could be downloaded"
  return 1
}

# Prints the cross compiler's version. Debian's says only "12-posix" of itself, so the versions
# of its package and of the Windows headers and runtime it compiles against tell updates apart.
cross_compiler_version() {
  local version packages
  version=$(x86_64-w64-mingw32-g++-posix --version | sed -n 1p) ||
    { log "the cross compiler x86_64-w64-mingw32-g++-posix does not run"; return 1; }
  packages=$(dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix \
    mingw-w64-x86-64-dev 2>/dev/null) || packages=""
  printf '%s\n' "$version" "$packages"
}

# Prints a prefix's key, 16 hex digits, from what decides the prefix's content: the text on
# standard input (the caller's exact source versions and configure options) and the cross
# compiler's version. Nothing else of the build scripts counts, so tidying one keeps its prefix.
prefix_key() {
  local compiler key
  compiler=$(cross_compiler_version) || return 1
  key=$( { cat; echo "$compiler"; } | sha256sum | cut -c1-16) || return 1
  [[ "$key" =~ ^[0-9a-f]{16}$ ]] || { log "no prefix key"; return 1; }
  echo "$key"
}

# Removes the prefix folders under <root> whose marker (written last) is missing, and the work
# folders of builds that were cut short. Only for a caller that holds the cache's lock, so that
# no other run is filling them.
clear_unfinished_prefixes() {
  local root="$1" folder
  for folder in "$root"/*/; do
    folder="${folder%/}"
    case "$(basename "$folder")" in
      work.* | unpack.*) rm -rf "$folder" ;;
      *) if [[ "$(basename "$folder")" =~ ^[0-9a-f]{16}$ ]] && [ ! -f "$folder/.complete" ]; then
        rm -rf "$folder"
      fi ;;
    esac
  done
}
