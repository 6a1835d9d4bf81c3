# The application delegate's start-up road against the stand-in service.
if(TARGET kv_tools_service AND TARGET kv_app)
  kv_gui_test(app_startup_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartupTest.cpp
    LIBS kv_test_app_home_fixture kv_app kv_tools_service PkgConfig::HTTPLIB TIMEOUT 600)
endif()
# The real program's start-up log with a damaged edition file.
if(TARGET kova-recorder)
  kv_test(app_edition_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/EditionLogTest.cpp LABEL integration TIMEOUT 120)
  add_dependencies(app_edition_log_test kova-recorder)
endif()
# Several starts of the real program at once and the URL hand-over between them.
if(TARGET kova-recorder)
  kv_test(app_single_instance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SingleInstanceTest.cpp LIBS PkgConfig::X11
          LABEL integration TIMEOUT 300)
  add_dependencies(app_single_instance_test kova-recorder)
endif()
# The URL hand-over socket under idle connections.
if(TARGET kv_app)
  kv_gui_test(app_url_handover_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/UrlHandOverTest.cpp LIBS kv_app TIMEOUT 120)
endif()
