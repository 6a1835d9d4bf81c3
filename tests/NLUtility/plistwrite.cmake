kv_test(nlutility_plist_write_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/NLPlistWriteTest.cpp
  LIBS kv_nlutility LABEL unit)
