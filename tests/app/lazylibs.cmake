# The real program with a broken FFmpeg on LD_LIBRARY_PATH: Start Recording,
# clicked on the X display, names the library and leaves no file.
if(TARGET kova-recorder AND TARGET kv_tools_appdrive AND KV_LAZY_FFMPEG)
  kv_gui_test(app_missing_library_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MissingLibraryTest.cpp ${CMAKE_CURRENT_LIST_DIR}/AppWindowX11.cpp
    LIBS kv_test_app_home_fixture kv_app kv_tools_service kv_tools_appdrive PkgConfig::X11 LABEL e2e TIMEOUT 180
    ENV "QT_QPA_PLATFORM=xcb")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/AppWindowX11.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
    SKIP_PRECOMPILE_HEADERS ON)
  # tests/cmake builds the library without functions.
  target_compile_definitions(app_missing_library_test PRIVATE
    KV_EMPTY_AVFORMAT_DIR="${PROJECT_BINARY_DIR}/tests/cmake/empty-avformat")
  add_dependencies(app_missing_library_test kova-recorder kv_empty_avformat)
endif()
