kv_gui_test(qt_main_queue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/QtMainQueueTest.cpp LIBS kv_platform_qt)
