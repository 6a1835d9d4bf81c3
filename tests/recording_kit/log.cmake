kv_test(kit_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/KVLogTest.cpp LIBS kv_recording_kit LABEL unit)
