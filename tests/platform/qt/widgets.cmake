kv_gui_test(qt_widgets_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ProgressHUDTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AlertViewTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ActionSheetTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NavigationStackTest.cpp
  LIBS kv_platform_qt Qt6::Test)
