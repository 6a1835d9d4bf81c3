kv_test(media_frame_converter_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrameConverterTest.cpp LIBS kv_platform_media LABEL unit)
