kv_test(media_clock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaClockTest.cpp LIBS kv_platform_media LABEL unit)
