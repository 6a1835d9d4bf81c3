kv_gui_test(nlutility_ui_helpers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImageHelpersTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ViewHelpersTest.cpp
  LIBS kv_nlutility_ui)
