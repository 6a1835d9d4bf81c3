kv_test(log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogTest.cpp LIBS kv_platform_foundation LABEL unit)
