# Shared libraries a program loads on first use instead of at start.
#
#   kv_lazy_libraries(<target> LIBS <library files...>)
#
# Every function the libraries export gets a hidden stand-in in the program
# (so the program needs none of them at load time and --as-needed drops
# them); the first call of any of them opens that library (its soname) and
# from then on each stand-in jumps straight to the real function. Only
# functions are stood in for: a program that uses a library's data still
# loads it at start. x86-64 only; elsewhere the program links as usual.
function(kv_lazy_libraries target)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" OR NOT A_LIBS)
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_lazy_libs.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/lazy-libs-gen.sh ${out} ${PROJECT_SOURCE_DIR}/cmake/LazyLibs.cpp.in
            ${CMAKE_NM} ${CMAKE_READELF} ${A_LIBS}
    DEPENDS ${A_LIBS} ${PROJECT_SOURCE_DIR}/cmake/lazy-libs-gen.sh ${PROJECT_SOURCE_DIR}/cmake/LazyLibs.cpp.in
    COMMENT "Lazy stand-ins for ${target}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()
