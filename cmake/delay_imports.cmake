# Windows builds only: which DLLs a shipped program takes at its first call instead of at start,
# and the link pieces that make it so. Windows protects only its known DLLs and the API sets from
# a file of the same name beside the program; any other DLL a program imports at load time is
# searched first in the program's own folder, which for the launcher is the user's Downloads.
# The hook that loads the delayed DLLs from the system folder is the platform layer's
# (platform_win.cpp); this module owns the delay-import libraries and the post-link step. The
# suites keep the ordinary import libraries.

# Every DLL that a shipped program, its libraries or the window's Qt import and that Windows does
# not protect. Each is delay-loaded whole: its functions come from a delay-import library made
# from MinGW's import library. Data exports cannot be delay-loaded and are left out, so a use of
# one fails the link.
set(TILVO_DELAY_LOADED_DLLS authz bcrypt crypt32 d3d9 d3d11 dwmapi dwrite dxgi netapi32 userenv
    version winhttp winmm wtsapi32)
set(TILVO_DELAY_IMPORT_DIR ${CMAKE_BINARY_DIR}/delay_imports)

# The function names MinGW's import library <library> imports: those with both an import
# pointer (__imp_) and a call stub.
function(_tilvo_imported_functions library out_var)
  execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${library}
    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^\n]+ I __imp_[^\n]+" pointers "${symbols}")
  string(REGEX MATCHALL "[^\n]+ T [^\n]+" stubs "${symbols}")
  list(TRANSFORM pointers REPLACE ".* I __imp_" "")
  list(TRANSFORM stubs REPLACE ".* T " "")
  set(functions "")
  foreach(name IN LISTS pointers)
    if(name IN_LIST stubs)
      list(APPEND functions ${name})
    endif()
  endforeach()
  set(${out_var} ${functions} PARENT_SCOPE)
endfunction()

# Writes lib<dll>.a into TILVO_DELAY_IMPORT_DIR, a delay-import library of every function of
# MinGW's import library <import> for <dll>.dll, unless the one there is newer than <import>.
function(_tilvo_make_delay_import dll import)
  set(out ${TILVO_DELAY_IMPORT_DIR}/lib${dll}.a)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${import})
  if(EXISTS ${out} AND ${out} IS_NEWER_THAN ${import})
    return()
  endif()
  _tilvo_imported_functions(${import} functions)
  if(NOT functions)
    message(FATAL_ERROR "${import} names no function of ${dll}.dll")
  endif()
  list(JOIN functions "\n" exports)
  file(WRITE ${TILVO_DELAY_IMPORT_DIR}/${dll}.def "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
  execute_process(
    COMMAND ${CMAKE_DLLTOOL} --input-def ${dll}.def --dllname ${dll}.dll
            --output-delaylib lib${dll}.a
    WORKING_DIRECTORY ${TILVO_DELAY_IMPORT_DIR} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# pkg-config's imported targets name an import library by its full path, which no search folder
# can shadow: they name it by its bare name instead, which links as before wherever the delay
# folder is not searched.
function(_tilvo_unpin_import_library dll import)
  get_property(imported DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY IMPORTED_TARGETS)
  foreach(target IN LISTS imported)
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    if(links AND "${import}" IN_LIST links)
      list(FIND links "${import}" at)
      while(at GREATER -1)
        list(REMOVE_AT links ${at})
        list(INSERT links ${at} ${dll})
        list(FIND links "${import}" at)
      endwhile()
      set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${links}")
    endif()
  endforeach()
endfunction()

# tilvo_delay_imports(<target>...)
# Links each program against the delay-import libraries instead of the import libraries (the
# folder is searched before MinGW's own, for every -l), keeps the loader configuration
# (_load_config_used, platform_win.cpp) and the end of the delay-import descriptors through
# --gc-sections and, since MinGW's ld does not, points the image's Load Configuration and Delay
# Import Directories at them after the link (pe_directories.py).
function(tilvo_delay_imports)
  file(MAKE_DIRECTORY ${TILVO_DELAY_IMPORT_DIR})
  foreach(dll IN LISTS TILVO_DELAY_LOADED_DLLS)
    find_library(import NAMES ${dll} NO_CACHE REQUIRED)
    _tilvo_make_delay_import(${dll} ${import})
    _tilvo_unpin_import_library(${dll} ${import})
    unset(import)
  endforeach()
  foreach(target IN LISTS ARGN)
    target_link_directories(${target} BEFORE PRIVATE ${TILVO_DELAY_IMPORT_DIR})
    target_link_options(${target} PRIVATE -Wl,--require-defined=_load_config_used
      -Wl,--require-defined=tilvo_delay_imports_end)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${TILVO_PYTHON_PROGRAM} ${CMAKE_SOURCE_DIR}/cmake/pe_directories.py
              --nm ${CMAKE_NM} $<TARGET_FILE:${target}>
      VERBATIM)
  endforeach()
endfunction()
