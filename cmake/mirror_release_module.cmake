# Mirrors the generated release module into the build's generated folder, or writes a stand-in
# that names the unpublished release when the module does not exist. The copy is rewritten
# only when its text changes, so writing or deleting the module rebuilds exactly what
# includes the copy, and nothing else.
#   cmake -DSOURCE=<installer/_release.hpp> -DTARGET=<generated copy> -P mirror_release_module.cmake
# A maker tool that rebuilds the launcher for a tree elsewhere (--repos-root) names that tree's
# module in the environment variable TILVO_RELEASE_MODULE, which then stands for SOURCE.
if(DEFINED ENV{TILVO_RELEASE_MODULE})
  set(SOURCE "$ENV{TILVO_RELEASE_MODULE}")
endif()
if(EXISTS "${SOURCE}")
  file(READ "${SOURCE}" text)
else()
  set(text "// Stand-in: publishing has not generated the release module, so this launcher is unpublished.\ninline constexpr char RELEASE[] = \"dev\";\n")
endif()
set(old "")
if(EXISTS "${TARGET}")
  file(READ "${TARGET}" old)
endif()
if(NOT EXISTS "${TARGET}" OR NOT old STREQUAL text)
  file(WRITE "${TARGET}" "${text}")
endif()
