# Start-up, main window, home screen and the cast activity reporter.
kv_test(app_cast_analysis_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CastAnalysisTest.cpp ${PROJECT_SOURCE_DIR}/app/KVCastAnalysis.cpp
  LIBS kv_ktcomm kv_nlutility kv_platform_launcher kv_platform_media kv_platform_foundation kv_platform_dispatch
  LABEL unit)
if(TARGET kv_tools_service AND TARGET kv_app)
  kv_gui_test(app_home_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HomeTest.cpp
    LIBS kv_test_app_home_fixture kv_app kv_tools_service PkgConfig::HTTPLIB TIMEOUT 600)
endif()
if(TARGET kv_tools_service AND TARGET kv_app)
  kv_gui_test(app_home_ripple_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HomeRippleTest.cpp
    LIBS kv_test_app_home_fixture kv_app kv_tools_service PkgConfig::HTTPLIB TIMEOUT 300)
endif()
if(TARGET kv_app)
  # Its own main: a private 1920x1080 Xvfb with openbox and QT_SCALE_FACTOR=2.
  kv_gui_test(app_window_scale_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowScaleTest.cpp ${CMAKE_CURRENT_LIST_DIR}/WindowManager.cpp LIBS kv_app)
  # Xlib's macros and Qt's names do not mix in one unit.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/WindowManager.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
    SKIP_PRECOMPILE_HEADERS ON)
endif()
if(TARGET kv_tools_service AND TARGET kv_app)
  # MP4 and MOV recordings from the home screen's row: sound and picture
  # start and end together.
  kv_gui_test(app_home_recording_sync_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HomeRecordingSyncTest.cpp
    LIBS kv_test_app_home_fixture kv_app kv_tools_service PkgConfig::HTTPLIB PkgConfig::PULSE TIMEOUT 300)
endif()
