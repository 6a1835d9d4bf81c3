# Shared helpers: one static library per folder, sources found by glob so a
# new file needs no edit of a shared list.

# kv_library(<target> [DEPS <libs...>] [UNITY_SKIP <sources...>])
# Builds every .cpp/.c below the current folder into one static library whose
# users see both the repository root and the folder itself as include paths.
function(kv_library target)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE_DIRS;EXCLUDE_FILES;UNITY_SKIP" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(dir IN LISTS A_EXCLUDE_DIRS)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  foreach(f IN LISTS A_EXCLUDE_FILES)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    kv_unity_library(${target})
    # Sources whose file-local names clash with a neighbour's compile alone.
    foreach(f IN LISTS A_UNITY_SKIP)
      set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS})
    kv_precompile_library(${target})
    # Tests' support, fakes and test peers are test code (cmake/Speed.cmake).
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(rel MATCHES "^(tests|platform/testing|tools/ingest|tools/service)(/|$)")
      kv_test_code(${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
endfunction()

# Adds each named child folder that has a CMakeLists.txt.
function(kv_add_subdirs_if_present)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every child folder that has a CMakeLists.txt and includes every
# *.cmake fragment of the current folder, so several owners can register
# their tests in one folder without touching each other's lists.
function(kv_add_children)
  file(GLOB frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(f IN LISTS frags)
    include(${f})
  endforeach()
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(c IN LISTS children)
    if(IS_DIRECTORY ${c} AND EXISTS ${c}/CMakeLists.txt)
      add_subdirectory(${c})
    endif()
  endforeach()
endfunction()

# Builds one GoogleTest executable and registers it as one ctest test with
# its label (default_label unless LABEL is given) and the tests' environment.
# The support libraries come right after the test's own: main() (gtest's or
# the GUI one) and the shared fixtures.
function(_kv_add_test name default_label support)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL ${default_label})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  # A test of several sources compiles them as one translation unit: each
  # source paid for loading the precompiled header and parsing the product
  # headers it shares with its neighbours.
  list(LENGTH A_SOURCES nsrc)
  if(KV_UNITY AND nsrc GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} ${support} kv_test_support GTest::gtest GTest::gmock)
  if(support STREQUAL "kv_test_support_qt")
    kv_precompile_test(${name} ON)
  else()
    kv_precompile_test(${name} OFF)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  # An end-to-end test records and encodes in real time: it takes two of
  # ctest's slots, so that fewer tests compete with it for the processors.
  set(procs 1)
  if(A_LABEL STREQUAL "e2e")
    set(procs 2)
  endif()
  # ctest starts the costliest tests first; without the timings of an earlier
  # run (a clean build) it goes by COST: the end-to-end tests, which run for
  # tens of seconds of real time, then the GUI tests, then the rest, and
  # within each the longest time-outs first, so that no long test starts
  # last while the others have finished.
  if(A_LABEL STREQUAL "e2e")
    set(cost 30000)
  elseif(A_LABEL STREQUAL "gui")
    set(cost 20000)
  elseif(A_LABEL STREQUAL "integration")
    set(cost 10000)
  else()
    set(cost 0)
  endif()
  math(EXPR cost "${cost} + ${A_TIMEOUT}")
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} COST ${cost} PROCESSORS ${procs}
    ENVIRONMENT "KV_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;KV_BUILD_DIR=${PROJECT_BINARY_DIR};KV_TEST_SHOTS=${PROJECT_BINARY_DIR}/shots;QT_MEDIA_BACKEND=ffmpeg;${A_ENV}")
endfunction()

# kv_test(<name> SOURCES <files...> LIBS <libs...> LABEL unit|integration|e2e|gui [TIMEOUT s])
# One GoogleTest executable registered as one ctest test with its label.
function(kv_test name)
  _kv_add_test(${name} unit GTest::gtest_main ${ARGN})
endfunction()

# kv_qt_target(<target>): moc for a target that uses Qt's signals and slots.
function(kv_qt_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    set_target_properties(${target} PROPERTIES AUTOMOC ON AUTORCC ON)
  endif()
endfunction()

# kv_qt_target_if_declared(<target>): moc only when one of the target's
# sources (or the header of the same name beside it, the ones AUTOMOC reads)
# declares a Qt meta-object. For a test, tool or benchmark without one, moc
# compiled an empty mocs_compilation.cpp, for a GUI test with the whole
# precompiled header: a few seconds each.
function(kv_qt_target_if_declared target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${dir})
    get_filename_component(stem ${src} NAME_WLE)
    get_filename_component(srcdir ${src} DIRECTORY)
    foreach(f IN ITEMS ${src} ${srcdir}/${stem}.h)
      if(EXISTS ${f})
        file(STRINGS ${f} meta REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE")
        if(meta)
          kv_qt_target(${target})
          return()
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# kv_gui_test(<name> SOURCES <files...> LIBS <libs...> [LABEL gui] [TIMEOUT s] [ENV ...])
# A GoogleTest executable with a QApplication main (tests/support/qt): Qt's
# offscreen platform unless QT_QPA_PLATFORM says otherwise, QtMainQueue
# installed, screenshots under <build>/shots.
function(kv_gui_test name)
  _kv_add_test(${name} gui kv_test_support_qt ${ARGN})
  kv_qt_target_if_declared(${name})
endfunction()
