# The program's layers: each is one library with an explicit list of its files, and may use only
# the layers it names and what those use in turn. Every build checks each file's includes
# against that (check_layers.cmake), and a link of each layer's objects with those of the layers
# below it alone proves that nothing calls back up. Files stay flat in installer/ (the release
# id's launcher digest hashes exactly that folder), so the lists below, not folders, say which
# room a module lives in.

set(TILVO_LAYER_MAP ${CMAKE_BINARY_DIR}/generated/layer_map.cmake)
file(WRITE ${TILVO_LAYER_MAP} "# Generated: the files of each layer and the layers it may use.\n")

# tilvo_system_files(<var> [FILES <file>...] [POSIX_ONLY <file>...] [WINDOWS_ONLY <file>...])
# Sets <var> to the files this build's system compiles: FILES and the list of its system.
function(tilvo_system_files var)
  cmake_parse_arguments(PARSE_ARGV 1 S "" "" "FILES;POSIX_ONLY;WINDOWS_ONLY")
  set(files ${S_FILES})
  if(WIN32)
    list(APPEND files ${S_WINDOWS_ONLY})
  else()
    list(APPEND files ${S_POSIX_ONLY})
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# tilvo_layer(<name> [USES <layer>...] [FILES <file>...] [POSIX_ONLY <file>...]
#             [WINDOWS_ONLY <file>...] [UNUSED_HERE <file>...] [GENERATED <header>...]
#             [LINKS <target>...] [OBJECT] [NOT_BUILT])
# FILES are names in installer/; GENERATED are headers the build writes. Lower layers come first.
# UNUSED_HERE places files that this build leaves out for a choice of its own (one of two forms
# of a piece), so that they still belong to the layer and have their includes checked.
# OBJECT makes an object library: the link-time choices (stop points) that a program takes whole.
# NOT_BUILT places the files without building them (the window in a build without it).
function(tilvo_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "OBJECT;NOT_BUILT" "" "USES;FILES;POSIX_ONLY;WINDOWS_ONLY;UNUSED_HERE;GENERATED;LINKS")
  set(reach ${name})
  foreach(used IN LISTS L_USES)
    get_property(used_reach GLOBAL PROPERTY TILVO_REACH_${used})
    if(NOT used_reach)
      message(FATAL_ERROR "layer ${name} uses ${used}, which is not declared before it")
    endif()
    list(APPEND reach ${used_reach})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set_property(GLOBAL PROPERTY TILVO_REACH_${name} ${reach})

  set(owned ${L_FILES} ${L_POSIX_ONLY} ${L_WINDOWS_ONLY} ${L_UNUSED_HERE} ${L_GENERATED})
  foreach(file IN LISTS owned)
    get_property(owner GLOBAL PROPERTY TILVO_LAYER_OF_${file})
    if(owner)
      message(FATAL_ERROR "${file} is listed in layer ${owner} and in layer ${name}")
    endif()
    set_property(GLOBAL PROPERTY TILVO_LAYER_OF_${file} ${name})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TILVO_OWNED_FILES ${owned})
  file(APPEND ${TILVO_LAYER_MAP}
    "set(LAYER_${name}_REACH \"${reach}\")\nset(LAYER_${name}_FILES \"${L_FILES};${L_POSIX_ONLY};${L_WINDOWS_ONLY};${L_UNUSED_HERE}\")\n"
    "list(APPEND LAYERS ${name})\n")
  foreach(header IN LISTS L_GENERATED)
    file(APPEND ${TILVO_LAYER_MAP} "set(OWNER_${header} ${name})\n")
  endforeach()
  foreach(file IN LISTS L_FILES L_POSIX_ONLY L_WINDOWS_ONLY L_UNUSED_HERE)
    file(APPEND ${TILVO_LAYER_MAP} "set(OWNER_${file} ${name})\n")
  endforeach()

  if(L_NOT_BUILT)
    return()
  endif()
  tilvo_system_files(this_system FILES ${L_FILES} POSIX_ONLY ${L_POSIX_ONLY}
    WINDOWS_ONLY ${L_WINDOWS_ONLY})
  list(TRANSFORM this_system PREPEND ${SRC}/)
  set(kind STATIC)
  if(L_OBJECT)
    set(kind OBJECT)
  endif()
  add_library(tilvo_${name} ${kind} ${this_system})
  add_dependencies(tilvo_${name} tilvo_layer_check)
  target_compile_options(tilvo_${name} PRIVATE ${TILVO_WARNINGS})
  target_include_directories(tilvo_${name} PUBLIC ${SRC} ${CMAKE_BINARY_DIR}/generated)
  list(TRANSFORM L_USES PREPEND tilvo_)
  target_link_libraries(tilvo_${name} PUBLIC ${L_USES} ${L_LINKS})
  set_property(GLOBAL APPEND PROPERTY TILVO_LAYERS ${name})
endfunction()

# tilvo_layer_objects(<layer> <object library>...)
# Objects a layer's library takes from a generator of its own (Qt's compiled-in resources), which
# its link proof needs too.
function(tilvo_layer_objects layer)
  foreach(objects IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY TILVO_EXTRA_OBJECTS_${layer} $<TARGET_OBJECTS:${objects}>)
  endforeach()
endfunction()

# tilvo_program(<target> MAIN <file> USES <layer>... [STOP_POINTS live|inert])
# An executable of one entry point in installer/ that may use the named layers; the shipped
# programs take the inert stop points, a test build the live ones.
function(tilvo_program target)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "MAIN;STOP_POINTS" "USES")
  if(NOT EXISTS ${SRC}/${P_MAIN})
    message(FATAL_ERROR "entry point ${SRC}/${P_MAIN} of ${target} is missing")
  endif()
  if(NOT P_STOP_POINTS)
    set(P_STOP_POINTS inert)
  endif()
  get_property(main_owner GLOBAL PROPERTY TILVO_LAYER_OF_${P_MAIN})
  if(NOT main_owner)
    set(reach "")
    foreach(used IN LISTS P_USES)
      get_property(used_reach GLOBAL PROPERTY TILVO_REACH_${used})
      list(APPEND reach ${used_reach})
    endforeach()
    list(REMOVE_DUPLICATES reach)
    set_property(GLOBAL PROPERTY TILVO_LAYER_OF_${P_MAIN} "entry_${P_MAIN}")
    set_property(GLOBAL APPEND PROPERTY TILVO_OWNED_FILES ${P_MAIN})
    file(APPEND ${TILVO_LAYER_MAP} "set(LAYER_entry_${P_MAIN}_REACH \"${reach}\")\n"
      "set(LAYER_entry_${P_MAIN}_FILES ${P_MAIN})\nlist(APPEND LAYERS entry_${P_MAIN})\n")
  endif()
  add_executable(${target} ${SRC}/${P_MAIN})
  target_compile_options(${target} PRIVATE ${TILVO_WARNINGS})
  foreach(used IN LISTS P_USES)
    if(TARGET tilvo_${used})
      target_link_libraries(${target} PRIVATE tilvo_${used})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE tilvo_stop_points_${P_STOP_POINTS})
endfunction()

# Ends the declarations: every module file directly in installer/ must belong to a layer or be an
# entry point, so a new file is placed on purpose; then the include check and the link proofs.
# The release module that publishing generates is no module: the build reads it only through its
# mirrored copy, and a tree that was published from must configure like any other.
function(tilvo_layers_done)
  file(GLOB present RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.hpp)
  list(REMOVE_ITEM present _release.hpp)
  get_property(owned GLOBAL PROPERTY TILVO_OWNED_FILES)
  foreach(file IN LISTS present)
    if(NOT file IN_LIST owned AND NOT file MATCHES "^main_")
      message(FATAL_ERROR "installer/${file} belongs to no layer: add it to one in CMakeLists.txt")
    endif()
  endforeach()

  # A program made of one layer's objects and those of every layer it may use, nothing else: a
  # call into a layer above is an undefined symbol here.
  get_property(layers GLOBAL PROPERTY TILVO_LAYERS)
  file(WRITE ${CMAKE_BINARY_DIR}/generated/layer_link_main.cpp "int main() { return 0; }\n")
  foreach(layer IN LISTS layers)
    if(layer MATCHES "^stop_points_")
      continue()
    endif()
    get_property(reach GLOBAL PROPERTY TILVO_REACH_${layer})
    set(objects "")
    set(libraries "")
    foreach(part IN LISTS reach)
      get_property(extra GLOBAL PROPERTY TILVO_EXTRA_OBJECTS_${part})
      list(APPEND objects $<TARGET_OBJECTS:tilvo_${part}> ${extra})
      get_target_property(links tilvo_${part} LINK_LIBRARIES)
      if(NOT links)
        continue()
      endif()
      foreach(link IN LISTS links)
        if(NOT link MATCHES "^tilvo_")
          list(APPEND libraries ${link})
        endif()
      endforeach()
    endforeach()
    add_executable(layer_link_${layer} ${CMAKE_BINARY_DIR}/generated/layer_link_main.cpp
      ${objects} $<TARGET_OBJECTS:tilvo_stop_points_inert>)
    target_link_libraries(layer_link_${layer} PRIVATE ${libraries})
    if(WIN32)
      target_link_libraries(layer_link_${layer} PRIVATE bcrypt)
    endif()
  endforeach()
endfunction()

# The include check runs on every build that touches a module, before any layer compiles.
file(GLOB TILVO_MODULE_FILES CONFIGURE_DEPENDS ${SRC}/*.cpp ${SRC}/*.hpp)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/generated/layers_checked
  COMMAND ${CMAKE_COMMAND} -DSRC=${SRC} -DMAP=${TILVO_LAYER_MAP} -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/generated/layers_checked
  DEPENDS ${TILVO_MODULE_FILES} ${TILVO_LAYER_MAP} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
  COMMENT "Checking that no module includes from a layer above its own")
add_custom_target(tilvo_layer_check DEPENDS ${CMAKE_BINARY_DIR}/generated/layers_checked)
