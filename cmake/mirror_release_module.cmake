# Mirrors the generated release module into the build's generated folder, or writes a stand-in
# that names the unpublished release when the module does not exist. The copy is rewritten
# only when its text changes, so writing or deleting the module rebuilds exactly what
# includes the copy, and nothing else.
#   cmake -DSOURCE=<installer/_release.hpp> -DTARGET=<generated copy> -P mirror_release_module.cmake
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
