kv_test(media_pixel_buffer_pool_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PixelBufferPoolTest.cpp LIBS kv_platform_media LABEL unit)
