kv_test(foundation_plist_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlistTest.cpp
  LIBS kv_platform_foundation LABEL unit)
