kv_gui_test(qt_widgets_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ProgressHUDTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AlertViewTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ActionSheetTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NavigationStackTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScreenshotTest.cpp
  LIBS kv_platform_qt)
kv_gui_test(qt_settings_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/SettingsScreenTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UrlOpenerTest.cpp
  LIBS kv_platform_qt)
kv_gui_test(qt_desktop_notifier_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DesktopNotifierTest.cpp
  LIBS kv_platform_qt)
