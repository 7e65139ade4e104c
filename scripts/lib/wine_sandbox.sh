# shellcheck shell=bash
# The sandboxed Windows user the scripts run the Windows launcher for under Wine, all under one
# folder <root>, for the user name <user>:
#   Users/<user>                             USERPROFILE (profile)
#   Users/<user>/AppData/Roaming             APPDATA (appdata)
#   Users/<user>/AppData/Local               LOCALAPPDATA (local)
#   Users/<user>/AppData/Local/TilvoState    the launcher's install state (state)
#   Program Files                            ProgramFiles and ProgramW6432 (program_files)
#   tmp                                      TEMP and TMP (temp)
# ProgramFiles(x86) is empty. Expects export_wine_env (lib/wine.sh) first.

# Prints the sandbox's folder of that <kind> (in brackets above).
wine_sandbox_dir() {
  local root="$1" user="$2" kind="$3" profile="$1/Users/$2"
  case "$kind" in
    profile) echo "$profile" ;;
    appdata) echo "$profile/AppData/Roaming" ;;
    local) echo "$profile/AppData/Local" ;;
    state) echo "$profile/AppData/Local/TilvoState" ;;
    program_files) echo "$root/Program Files" ;;
    temp) echo "$root/tmp" ;;
    *) echo "wine_sandbox_dir: no folder of the kind $kind" >&2 && return 1 ;;
  esac
}

# Makes the sandbox's folders that a run needs before it starts.
make_wine_sandbox() {
  local kind
  for kind in appdata local program_files temp; do
    mkdir -p "$(wine_sandbox_dir "$1" "$2" "$kind")"
  done
}

# The Windows path of the sandbox's folder of <kind>.
_wine_sandbox_path() {
  winepath -w "$(wine_sandbox_dir "$1" "$2" "$3")" 2>/dev/null
}

# Runs the Windows program <program> (a path on this machine) with <arguments>, joined by spaces
# into its command line, as the sandbox's user, and ends with its status. Wine sets the profile
# variables of the first process it starts from its own profile, so they are set inside, by cmd,
# for the program it starts (no quotes: cmd would keep them).
# wine_sandbox_run <root> <user> <program> [arguments...]
wine_sandbox_run() {
  local root="$1" user="$2" program="$3" settings
  shift 3
  settings="set USERPROFILE=$(_wine_sandbox_path "$root" "$user" profile)"
  settings+="& set APPDATA=$(_wine_sandbox_path "$root" "$user" appdata)"
  settings+="& set LOCALAPPDATA=$(_wine_sandbox_path "$root" "$user" local)"
  settings+="& set TILVO_TOOLS_MANIFEST_DIR=$(_wine_sandbox_path "$root" "$user" state)"
  # Wine gives every 64-bit process ProgramFiles from ProgramW6432.
  settings+="& set ProgramFiles=$(_wine_sandbox_path "$root" "$user" program_files)"
  settings+="& set ProgramW6432=$(_wine_sandbox_path "$root" "$user" program_files)"
  settings+="& set ProgramFiles(x86)=& set TEMP=$(_wine_sandbox_path "$root" "$user" temp)"
  settings+="& set TMP=$(_wine_sandbox_path "$root" "$user" temp)"
  wine cmd /c "$settings& $(winepath -w "$program" 2>/dev/null) $*"
}
