kv_test(nlutility_log_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NLLogTest.cpp ${CMAKE_CURRENT_LIST_DIR}/NLStoreTest.cpp
  LIBS kv_nlutility LABEL unit)
kv_test(nlutility_helpers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NLUtilityTest.cpp ${CMAKE_CURRENT_LIST_DIR}/NLValueHelpersTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/NLDeviceHelperTest.cpp
  LIBS kv_nlutility LABEL unit)
