kv_test(media_movie_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MovieWriterTest.cpp
  LIBS kv_platform_media LABEL integration TIMEOUT 180)
