# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the -posix thread model, which has
# std::thread and std::mutex) and runs the built programs under Wine. Everything links
# statically, so the launcher is one .exe that needs no DLL beside the system ones.
# TILVO_WIN_DEPS_PREFIX names the folder scripts/build_windows_deps.sh installed into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TILVO_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TILVO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TILVO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TILVO_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TILVO_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TILVO_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# The prefix also reaches try_compile projects, which re-read this file.
set(TILVO_WIN_DEPS_PREFIX "$ENV{TILVO_WIN_DEPS_PREFIX}" CACHE PATH
    "Prefix of the cross-built Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TILVO_WIN_DEPS_PREFIX)

# Search only the Windows libraries: the deps prefix and Debian's MinGW sysroot (zlib).
set(CMAKE_FIND_ROOT_PATH ${TILVO_WIN_DEPS_PREFIX} /usr/${TILVO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads only the prefix's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${TILVO_WIN_DEPS_PREFIX}/lib/pkgconfig:${TILVO_WIN_DEPS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Wine ships a zlib1.dll that real Windows machines lack: link zlib's static archive.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and test discovery run through Wine, in a Wine profile of the build's own, quiet. The
# scripts that run the build's programs set the same from scripts/lib/wine.sh: keep the two alike.
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    wine)
# Wine shows this machine's root folder as drive Z:, so paths compiled into the build tree's
# programs (the source tree, the build folder) get that prefix.
set(TILVO_HOST_PATH_PREFIX "Z:")
