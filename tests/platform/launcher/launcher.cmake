kv_test(launcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/LauncherTest.cpp
  LIBS kv_platform_launcher LABEL integration)
