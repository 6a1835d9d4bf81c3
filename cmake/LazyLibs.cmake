# Shared libraries a program opens on first use instead of at start.
#
#   kv_lazy_libraries(<target> LIBS <library files...>)
#
# Each function of the libraries that the program's static libraries call
# gets a hidden stand-in in the program, so the libraries are no NEEDED
# entries (--as-needed drops them); the first call of a stand-in opens its
# library (by soname) and from then on it jumps straight to the real
# function. kv_lazy_preflight(), which platform/media's
# openMediaLibraries() calls, opens them all ahead and names what is
# missing. The stand-ins carry call frame information and endbr64, and keep
# errno; a function is looked up in the global scope first, as the loader
# binds it, so an LD_PRELOAD interposer still wins. After the link a check fails the build when one of the libraries
# is still NEEDED (the program's own sources, which are not scanned, call
# it, or it uses the library's data). <target>_lazy_libs.sonames in the
# target's build folder lists the libraries opened so.
#
# KV_LAZY_FFMPEG=OFF (and any processor but x86-64) links them as usual.
include_guard(GLOBAL)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  option(KV_LAZY_FFMPEG "Open FFmpeg's libraries on first use instead of at start" ON)
else()
  set(KV_LAZY_FFMPEG OFF CACHE INTERNAL "first-use loading needs x86-64")
endif()

# The static libraries <target> links, directly or through others, as
# $<TARGET_FILE:...>: the code whose calls get stand-ins.
function(_kv_static_closure item out)
  set(seen ${${out}})
  string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
  if(NOT TARGET "${item}" OR "${item}" IN_LIST seen)
    return()
  endif()
  get_target_property(aliased ${item} ALIASED_TARGET)
  if(aliased)
    set(item ${aliased})
  endif()
  list(APPEND seen ${item})
  set(${out} ${seen} PARENT_SCOPE)
  get_target_property(type ${item} TYPE)
  get_target_property(imported ${item} IMPORTED)
  set(deps "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${item} LINK_LIBRARIES)
    if(direct)
      list(APPEND deps ${direct})
    endif()
  endif()
  get_target_property(iface ${item} INTERFACE_LINK_LIBRARIES)
  if(iface)
    list(APPEND deps ${iface})
  endif()
  foreach(d IN LISTS deps)
    _kv_static_closure("${d}" seen)
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Deferred to the end of the configuration, when every target exists.
function(_kv_lazy_archives target)
  set(seen "")
  _kv_static_closure(${target} seen)
  set(files "")
  foreach(t IN LISTS seen)
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
      list(APPEND files $<TARGET_FILE:${t}>)
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY KV_LAZY_ARCHIVES ${files})
endfunction()

function(kv_lazy_libraries target)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  if(NOT KV_LAZY_FFMPEG OR NOT A_LIBS)
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_lazy_libs.cpp)
  set(archives "$<GENEX_EVAL:$<TARGET_PROPERTY:${target},KV_LAZY_ARCHIVES>>")
  # (A deferred call reads its variables when it runs: the name goes in as text.)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _kv_lazy_archives [[${target}]])")
  add_custom_command(OUTPUT ${out} BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/${target}_lazy_libs.sonames
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/lazy-libs-gen.sh ${out} ${PROJECT_SOURCE_DIR}/cmake/LazyLibs.cpp.in
            ${CMAKE_NM} ${CMAKE_READELF} ${A_LIBS} -- ${archives}
    DEPENDS ${A_LIBS} ${archives} ${PROJECT_SOURCE_DIR}/cmake/lazy-libs-gen.sh ${PROJECT_SOURCE_DIR}/cmake/LazyLibs.cpp.in
    COMMENT "Lazy stand-ins for ${target}" COMMAND_EXPAND_LISTS VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  # Checked with indirect-branch tracking on whatever the program is built
  # with: the object says so in its GNU property note.
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-fcf-protection=full KV_HAVE_CF_PROTECTION)
  if(KV_HAVE_CF_PROTECTION)
    set_source_files_properties(${out} PROPERTIES COMPILE_OPTIONS -fcf-protection=full)
  endif()
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/lazy-libs-check.sh $<TARGET_FILE:${target}> ${CMAKE_NM} ${CMAKE_READELF}
            ${A_LIBS}
    VERBATIM)
endfunction()
