# shellcheck shell=bash
# Sourced by scripts/windows_e2e.sh: which DLLs every Windows machine has, so that the launcher
# may import them. It ships as one .exe, so any other DLL would be missing on the user's machine.

# Succeeds when Windows itself provides the DLL <name> (any case, with or without .dll): the
# system DLLs the launcher, the tools and the window's Qt platform plug-in import, and the API
# sets (api-ms-win-*), which the loader maps onto system DLLs.
is_system_dll() {
  local dll="${1,,}"
  case "${dll%.dll}" in
    api-ms-win-*) return 0 ;;
    advapi32 | bcrypt | comctl32 | comdlg32 | crypt32 | gdi32 | iphlpapi | kernel32 | msvcrt | \
      normaliz | ole32 | oleaut32 | secur32 | shell32 | shlwapi | user32 | userenv | version | \
      winmm | ws2_32 | wldap32) return 0 ;;
    # The user's system proxy settings (WinHTTP, part of every Windows since XP).
    winhttp) return 0 ;;
    # The window's Qt: Direct2D and DirectWrite, the desktop window manager, input methods, DPI.
    authz | d3d9 | d3d11 | dwmapi | dwrite | dxgi | imm32 | netapi32 | shcore | wtsapi32) return 0 ;;
    *) return 1 ;;
  esac
}
