kv_gui_test(nlutility_ui_small_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SmallUITest.cpp
  LIBS kv_nlutility_ui)
