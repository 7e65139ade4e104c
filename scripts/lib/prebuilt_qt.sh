# shellcheck shell=bash
# Sourced by scripts/build_windows_qt.sh: decides whether a prebuilt Qt prefix (an archive of one
# folder holding the prefix, with a .sha256 file beside it) is the prefix that the script would
# build, and moves an unpacked one to where it now lies. Answers by output and status.

# What every prefix records of its build in tilvo-qt-build.txt: the source package and compiler
# on a comment line, then the configure options.
qt_build_record() {
  local dsc_name="$1" gcc_major="$2"
  shift 2
  echo "# qtbase (Debian source $dsc_name), cross-built for x86_64-w64-mingw32" \
    "(GCC $gcc_major, posix threads), static."
  echo "# Configured with these options, less the folders of the machine that built it:"
  printf '  %s\n' "$@"
}

# Prints, sorted, the configure options in a build record (or an option list) that decide what
# Qt builds: every -DNAME=VALUE but those naming a folder or program of the building machine,
# with a type (-DNAME:BOOL=) dropped, quotes removed and the last of a repeated name kept, as
# CMake keeps it. Comment lines are not read.
qt_content_options() {
  sed '/^[[:space:]]*#/d' | tr -s '[:space:]' '\n' | tr -d "\"'" |
    awk '
      match($0, /^-D[A-Za-z_][A-Za-z0-9_]*(:[A-Za-z]+)?=/) {
        name = substr($0, 3, RLENGTH - 3); sub(/:.*/, "", name)
        if (name ~ /^(CMAKE_TOOLCHAIN_FILE|CMAKE_INSTALL_PREFIX|CMAKE_C_COMPILER_LAUNCHER|CMAKE_CXX_COMPILER_LAUNCHER|QT_HOST_PATH_CMAKE_DIR)$/) next
        value[name] = substr($0, RLENGTH + 1)
      }
      END { for (name in value) print "-D" name "=" value[name] }' | LC_ALL=C sort
}

# Succeeds when the archive may stand in for a build of the source <dsc name> by GCC <major>
# with the given configure options: its digest matches the .sha256 file beside it (which names
# it), and its build record names the same source, the same GCC major version and the same
# options. Otherwise prints in one line why not and fails.
# prebuilt_qt_matches <archive> <dsc name> <gcc major> <configure option>...
prebuilt_qt_matches() {
  local archive="$1" dsc_name="$2" gcc_major="$3" name folder record source gcc theirs ours
  shift 3
  name="$(basename "$archive")"
  folder="$(dirname "$archive")"
  if [ ! -f "$archive" ]; then
    echo "no prebuilt Qt at $archive"
    return 1
  fi
  if [ "$(sed -n '1{s/^[0-9a-f]*  *\*\{0,1\}//p}' "$archive.sha256" 2>/dev/null)" != "$name" ]; then
    echo "no $name.sha256 that names $name beside $archive"
    return 1
  fi
  if ! (cd "$folder" && sha256sum --check --status --strict "$name.sha256"); then
    echo "$archive does not match its digest in $name.sha256"
    return 1
  fi
  if ! record=$(tar -xJOf "$archive" --wildcards --no-wildcards-match-slash '*/tilvo-qt-build.txt' 2>/dev/null); then
    echo "$archive holds no */tilvo-qt-build.txt that tells how it was built"
    return 1
  fi
  source=$(grep -oE 'qt6-base_[^[:space:]()]+\.dsc' <<<"$record" | sed -n 1p) || source=""
  if [ "$source" != "$dsc_name" ]; then
    echo "$archive was built from ${source:-an unnamed source}, not $dsc_name"
    return 1
  fi
  gcc=$(grep -oE 'GCC [0-9]+' <<<"$record" | sed -n '1s/^GCC //p') || gcc=""
  if [ "$gcc" != "$gcc_major" ]; then
    echo "$archive was built by GCC ${gcc:-of no recorded version}, the cross compiler is GCC $gcc_major"
    return 1
  fi
  theirs=$(qt_content_options <<<"$record")
  ours=$(printf '%s\n' "$@" | qt_content_options)
  if [ "$theirs" != "$ours" ]; then
    echo "$archive was configured otherwise (only there: $(comm -23 <(echo "$theirs") <(echo "$ours") |
      paste -sd' '); only here: $(comm -13 <(echo "$theirs") <(echo "$ours") | paste -sd' '))"
    return 1
  fi
}

# Points what an unpacked prefix says of the folder it was built in at <prefix>, where it now
# lies, as a build into <prefix> with <toolchain> would have written it. Qt's CMake packages
# find themselves relative to their own folder and need none of this; qmake and qt-cmake read
# target_qt.conf and qt.toolchain.cmake, and Qt's own module builds the original prefix.
# relocate_qt_prefix <unpacked folder> <prefix> <toolchain file>
relocate_qt_prefix() {
  local folder="$1" prefix="$2" toolchain="$3" conf extra qt_toolchain old
  conf="$folder/bin/target_qt.conf"
  extra="$folder/lib/cmake/Qt6BuildInternals/QtBuildInternalsExtra.cmake"
  qt_toolchain="$folder/lib/cmake/Qt6/qt.toolchain.cmake"
  # The host part stays /usr (QT_HOST_PATH), named relative to bin/, and the data relative to it.
  if [ -f "$conf" ]; then
    HOST="$(realpath -s -m --relative-to="$prefix/bin" /usr)" \
      DATA="$(realpath -s -m --relative-to=/usr "$prefix")" \
      perl -pi -e 's/^HostPrefix=.*/HostPrefix=$ENV{HOST}/; s/^HostData=.*/HostData=$ENV{DATA}/' \
      "$conf" || return 1
  fi
  old=$(sed -n 's/^ *set(qtbi_orig_prefix "\(.*\)")$/\1/p' "$extra" 2>/dev/null)
  if [ -n "$old" ]; then replace_text "$extra" "$old" "$prefix" || return 1; fi
  old=$(sed -n 's/^set(__qt_initially_configured_toolchain_file "\(.*\)")$/\1/p' "$qt_toolchain" 2>/dev/null)
  if [ -n "$old" ]; then replace_text "$qt_toolchain" "$old" "$toolchain" || return 1; fi
}

# replace_text <file> <old text> <new text>: every occurrence, taken literally.
replace_text() {
  OLD="$2" NEW="$3" perl -pi -e 's/\Q$ENV{OLD}\E/$ENV{NEW}/g' "$1"
}
