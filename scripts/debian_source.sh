# Sourced by the Windows cross-build scripts: fetches Debian's own source packages through a
# private deb-src list that names the mirrors of the machine's own apt sources (no host is
# written here). The caller defines log() and starts with open_source_cache.

# deb-src lines with the mirrors and suites of the machine's own apt sources (deb822 .sources
# files and one-line .list files alike); no host is written here.
write_source_list() {
  local out="$1" file
  : >"$out"
  shopt -s nullglob
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$file" >>"$out"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    awk '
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
      END { flush() }' "$file" >>"$out"
  done
  [ -s "$out" ] || { log "no deb lines in /etc/apt/sources.list{,.d}"; exit 1; }
}

# apt-get or apt-cache on the private list, beside the machine's own apt state.
apt_private() {
  local tool="$1"
  shift
  "$tool" -q -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=- \
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" \
    -o Debug::NoLocking=1 "$@"
}

# Writes the private list and refreshes its package lists. Offline, the lists of an earlier
# run still name the versions built then.
# Makes the cache folder with its apt state and source folders (sets apt_dir and sources),
# takes the cache's lock for the rest of the run (two runs on one machine take turns, so
# neither builds into a prefix the other is filling) and readies the private source list.
open_source_cache() {
  local root="$1"
  mkdir -p "$root"
  apt_dir="$root/apt"
  sources="$root/sources"
  exec 9>"$root/.lock"
  flock 9
  prepare_source_apt
}

prepare_source_apt() {
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$sources"
  write_source_list "$apt_dir/sources.list"
  if ! apt_private apt-get update >&2; then
    log "apt-get update failed; using the lists of an earlier run"
  fi
}

# Downloads one source package into the source cache and prints its .dsc path: the newest
# version that the mirror serves (a security suite's pool may lack a version its list names).
download_source() {
  local package="$1" version
  for version in $(apt_private apt-cache showsrc --only-source "$package" |
    sed -n 's/^Version: //p' | sort -u -V -r); do
    if (cd "$sources" && apt_private apt-get source --download-only "$package=$version" >&2); then
      echo "$sources/${package}_${version#*:}.dsc"
      return 0
    fi
    log "$package $version could not be downloaded; trying an older version"
  done
  log "no version of the source package $package could be downloaded"
  return 1
}

# Prints a prefix's key: the given files' text (the build script and its helpers), the cross
# compiler's version and the exact source versions (the .dsc paths read from standard input).
prefix_key() {
  (cat "$@" | sha256sum | cut -d' ' -f1
    x86_64-w64-mingw32-g++-posix --version | head -n 1
    xargs -r -n 1 basename) | sha256sum | cut -c1-16
}

# Sets prefix to the folder under cache_root that the key names. A finished one (the marker is
# written last) is printed and ends the calling script. Otherwise what a cut-short run left goes
# now (the caller holds the lock, so no other run is filling it) and the caller builds into
# $prefix in place, since installed configs name the prefix itself.
reuse_or_clear_prefix() {
  local stale
  [[ "$1" =~ ^[0-9a-f]{16}$ ]] || { log "no prefix key"; exit 1; }
  prefix="$cache_root/$1"
  if [ -f "$prefix/.complete" ]; then
    log "reusing $prefix"
    echo "$prefix"
    exit 0
  fi
  for stale in "$cache_root"/*/; do
    case "$(basename "$stale")" in apt | sources | resume) continue ;; esac
    [ -f "$stale/.complete" ] || rm -rf "$stale"
  done
}
