# Build time. A clean build is what CI pays for every run; most of it went
# into parsing the same heavy headers again in every translation unit, into
# debug information for the tests, and into linking 90 programs with bfd.
# The product's code is generated as before except in two sources that only
# carry small control messages, SocketIO.cpp and LoopbackListener.cpp, which
# build at -O1 (kv_signalling_code below); the tests' own code builds at -O1
# or -Og (kv_test_code).

# -- Linker -------------------------------------------------------------------
# mold (else lld, else gold) links a test program with full debug information
# in a fraction of bfd's time.
option(KV_FAST_LINKER "Link with mold, lld or gold when the compiler can" ON)
if(KV_FAST_LINKER AND NOT KV_LINKER_CHECKED)
  include(CheckLinkerFlag)
  foreach(ld mold lld gold)
    check_linker_flag(CXX "-fuse-ld=${ld}" KV_HAVE_LD_${ld})
    if(KV_HAVE_LD_${ld})
      set(KV_LINKER ${ld} CACHE INTERNAL "the linker given to -fuse-ld")
      break()
    endif()
  endforeach()
  set(KV_LINKER_CHECKED ON CACHE INTERNAL "")
endif()
if(KV_FAST_LINKER AND KV_LINKER)
  add_link_options(-fuse-ld=${KV_LINKER})
endif()

# The assembler reads the compiler's output through a pipe rather than a
# temporary file (large with debug information).
add_compile_options(-pipe)

# -- Precompiled headers ----------------------------------------------------------
# The standard headers, nlohmann/json, GoogleTest and, for GUI tests, the
# common Qt Widgets headers are compiled once for all tests (one set without
# Qt, one with): a test source includes nearly all of them.
option(KV_PCH "Precompile the heavy common headers" ON)

set(KV_PCH_STD <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdio> <cstdlib>
    <cstring> <deque> <filesystem> <fstream> <functional> <limits> <list> <map> <memory> <mutex>
    <optional> <set> <sstream> <string> <string_view> <thread> <tuple> <unordered_map> <unordered_set>
    <utility> <variant> <vector> <nlohmann/json.hpp>)
set(KV_PCH_QT <QApplication> <QHBoxLayout> <QLabel> <QLineEdit> <QObject> <QPainter> <QPointer>
    <QPushButton> <QString> <QTimer> <QToolButton> <QUrl> <QVBoxLayout> <QWidget>)
set(KV_PCH_TEST <gtest/gtest.h> <gmock/gmock.h> <openssl/ssl.h>)

# The headers as C++-only entries (a library may hold C sources too).
function(_kv_pch target)
  set(items "")
  foreach(h IN LISTS ARGN)
    string(REPLACE ">" "$<ANGLE-R>" h "${h}")
    list(APPEND items "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${items})
endfunction()

# Whether the target links Qt Widgets itself (its Qt headers are then on its
# include path).
function(_kv_links_qt target out)
  get_target_property(libs ${target} LINK_LIBRARIES)
  set(qt OFF)
  foreach(l IN LISTS libs)
    if(l MATCHES "^Qt6::")
      set(qt ON)
    endif()
  endforeach()
  set(${out} ${qt} PARENT_SCOPE)
endfunction()

# A precompiled header shared by many targets: a tiny library (or program)
# holding it, compiled with the same flags as the targets that reuse it, so
# that GCC accepts it for each of them; each costs one compile of the headers.
function(_kv_pch_holder holder kind qt)
  if(TARGET ${holder})
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/${holder}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Holds a shared precompiled header.\nint main() { return 0; }\n")
  endif()
  set(headers ${KV_PCH_STD})
  if(kind STREQUAL "test")
    add_executable(${holder} ${src})
    # Every test links the support libraries: their flags (-D_REENTRANT from
    # pkg-config among them) must be the holder's too, or GCC refuses the header.
    if(qt)
      target_link_libraries(${holder} PRIVATE kv_test_support_qt)
    endif()
    target_link_libraries(${holder} PRIVATE kv_test_support GTest::gtest GTest::gmock OpenSSL::SSL)
    list(APPEND headers ${KV_PCH_TEST})
    _kv_test_program_code(${holder})
  else()
    add_library(${holder} STATIC ${src})
  endif()
  target_link_libraries(${holder} PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
  if(qt)
    target_link_libraries(${holder} PRIVATE Qt6::Widgets)
    list(APPEND headers ${KV_PCH_QT})
  endif()
  # Qt's headers ask for position-independent code; every reuser compiles so.
  target_compile_options(${holder} PRIVATE -fPIC)
  _kv_pch(${holder} ${headers})
endfunction()

# kv_library's hook: the library reuses the libraries' shared precompiled
# header (the Qt one when it links Qt itself). Off by default: loading the
# 130 MB header cost a light library source about 4 s more than parsing what
# it includes, and few library sources include most of it.
option(KV_PCH_LIBRARIES "Precompile the common headers for the libraries too" OFF)
function(kv_precompile_library target)
  if(NOT KV_PCH OR NOT KV_PCH_LIBRARIES)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  list(FILTER srcs INCLUDE REGEX "\\.cpp$")
  if(NOT srcs)
    return()
  endif()
  _kv_links_qt(${target} qt)
  if(qt)
    set(holder kv_pch_qt_libs)
  else()
    set(holder kv_pch_libs)
  endif()
  _kv_pch_holder(${holder} lib ${qt})
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# Test code (the programs, their support libraries and the test peers) keeps
# line tables but not full debug information: a third less compile time and
# much smaller links. It is optimized less than the product: -O1 for the
# support libraries and peers, which move real media and network data,
# -Og for the test programs themselves (-O2's inlining of gtest's and the
# fixtures' templates was a third of a test source's compile time). The
# product's libraries, which the tests link, keep RelWithDebInfo's -O2 -g.
# kv_test_code(<target> [LIGHT]): LIGHT, -Og as for the test programs, is
# for a peer that carries only a few small frames but whose compile is
# mostly Boost.Beast templates (the socket.io peer: -O1 cost it a third more).
function(kv_test_code target)
  target_compile_options(${target} PRIVATE "$<$<AND:$<CONFIG:RelWithDebInfo>,$<COMPILE_LANGUAGE:CXX>>:-g1;-O1>")
  if("LIGHT" IN_LIST ARGN)
    target_compile_options(${target} PRIVATE $<$<AND:$<CONFIG:RelWithDebInfo>,$<COMPILE_LANGUAGE:CXX>>:-Og>)
  endif()
endfunction()
function(_kv_test_program_code target)
  kv_test_code(${target} LIGHT)
endfunction()

# kv_test's hook: the test program reuses the shared precompiled header.
function(kv_precompile_test target qt)
  _kv_test_program_code(${target})
  # Qt's headers ask for position-independent code; every test compiles so,
  # so that one precompiled header fits them all.
  target_compile_options(${target} PRIVATE -fPIC)
  if(NOT KV_PCH)
    return()
  endif()
  if(qt)
    set(holder kv_pch_gui_tests)
  else()
    set(holder kv_pch_tests)
  endif()
  _kv_pch_holder(${holder} test ${qt})
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# The stand-in service and the headless driver are test peers too; they are
# not made by kv_library, so the top level marks them once all folders exist.
function(kv_mark_test_peers)
  foreach(t IN ITEMS kv_tools_service kova-service kv_tools_appdrive kova-appdrive)
    if(TARGET ${t})
      kv_test_code(${t})
    endif()
  endforeach()
endfunction()

# kv_line_tables_only(<sources...>): sources of the current folder full of
# Boost.Beast WebSocket/HTTP template code, whose full debug information was
# a fifth of their compile (SocketIO.cpp: the largest source of the build).
# They keep line tables: backtraces and profiles still name their lines.
# The generated code is the same.
function(kv_line_tables_only)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
    $<$<AND:$<CONFIG:RelWithDebInfo>,$<COMPILE_LANGUAGE:CXX>>:-g1>)
endfunction()

# kv_signalling_code(<sources...>): product sources of the current folder
# that only exchange a few small control messages (never capture,
# conversion, encoding or muxing) and are full of Boost.Beast templates:
# -O1 took 40 % off SocketIO.cpp's compile, the longest of the build, and
# a fifth off LoopbackListener.cpp's.
function(kv_signalling_code)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
    $<$<AND:$<CONFIG:RelWithDebInfo>,$<COMPILE_LANGUAGE:CXX>>:-O1>)
endfunction()

# A library's sources compile a batch at a time (one translation unit each):
# the headers every source of a kit shares (Qt, nlohmann, Boost, FFmpeg) are
# parsed once per batch instead of once per source, which is most of a
# clean build's time on two cores. A source whose file-local names clash
# with a neighbour's opts out with SKIP_UNITY_BUILD_INCLUSION.
option(KV_UNITY "Compile each library's sources in batches" ON)
set(KV_UNITY_BATCH 12 CACHE STRING "Sources per batch of a library")
function(kv_unity_library target)
  if(KV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KV_UNITY_BATCH})
  endif()
endfunction()
