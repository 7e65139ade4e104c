# shellcheck shell=bash
# Sourced by scripts/windows_e2e.sh: which DLLs every Windows machine has, so that the launcher
# may import them, and which of those Windows protects from a file of the same name beside the
# program, so that it may import them at load time; also a reader of what an image imports. The
# launcher ships as one .exe, so any other DLL would be missing on the user's machine.

# Succeeds when Windows itself provides the DLL <name> (any case, with or without .dll): the
# system DLLs the launcher, the tools and the window's Qt platform plug-in import, at load time
# or delayed, and the API sets (api-ms-win-*), which the loader maps onto system DLLs.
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

# Succeeds when Windows loads the DLL <name> (any case, with or without .dll) from the system
# folder whatever the search order: its known DLLs (Windows 10's list of the registry key
# Session Manager\KnownDLLs) and the API sets. Any other DLL imported at load time is searched
# first in the program's own folder, which for the launcher is the user's Downloads.
is_protected_dll() {
  local dll="${1,,}"
  case "${dll%.dll}" in
    api-ms-win-*) return 0 ;;
    advapi32 | clbcatq | combase | comdlg32 | coml2 | difxapi | gdi32 | gdiplus | imagehlp | \
      imm32 | kernel32 | msctf | msvcrt | normaliz | nsi | ole32 | oleaut32 | psapi | rpcrt4 | \
      sechost | setupapi | shcore | shell32 | shlwapi | user32 | wldap32 | ws2_32) return 0 ;;
    *) return 1 ;;
  esac
}

# Prints what the 64-bit Windows image <file> asks of the loader, one line each: "load <dll>"
# for each DLL of its Import Directory, "delay <dll>" for each of its Delay Import Directory, and
# "dependent-load-flags <hex>" from its load configuration (0x0 without one). Fails on a file
# that is no such image.
windows_image_imports() {
  python3 - "$1" <<'PY'
import struct
import sys

data = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", data, 0x3C)[0]
if data[pe:pe + 4] != b"PE\0\0" or struct.unpack_from("<H", data, pe + 24)[0] != 0x20B:
    sys.exit(f"{sys.argv[1]}: not a 64-bit Windows image")
count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
optional = pe + 24
sections = [struct.unpack_from("<8xIIII", data, optional + optional_size + 40 * i)
            for i in range(count)]


def offset(rva):
    for size, address, raw_size, raw in sections:
        if address <= rva < address + max(size, raw_size):
            return raw + rva - address
    sys.exit(f"{sys.argv[1]}: address {rva:#x} outside every section")


def directory(entry):
    return struct.unpack_from("<II", data, optional + 112 + 8 * entry)


def text(rva):
    start = offset(rva)
    return data[start:data.index(b"\0", start)].decode("ascii")


def names(entry, record, name_at):
    rva, _ = directory(entry)
    while rva:
        name = struct.unpack_from("<I", data, offset(rva) + name_at)[0]
        if not name:
            return
        yield text(name)
        rva += record


for dll in names(1, 20, 12):
    print("load", dll)
# Only the descriptors that hold addresses relative to the image (attribute 1), as every
# linker since Visual C++ 7 writes them.
for dll in names(13, 32, 4):
    print("delay", dll)
flags = 0
config, _ = directory(10)
if config and struct.unpack_from("<I", data, offset(config))[0] >= 0x50:
    flags = struct.unpack_from("<H", data, offset(config) + 0x4E)[0]
print(f"dependent-load-flags {flags:#x}")
PY
}
