# Recordings gallery: file operations and open-with without a GUI, then the
# gallery screen itself on Qt's offscreen platform with real clips.
kv_test(app_gallery_files_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GalleryFilesTest.cpp
          ${PROJECT_SOURCE_DIR}/app/KVRecordingFiles.cpp ${PROJECT_SOURCE_DIR}/app/OpenWith.cpp
  LIBS kv_vmediakit kv_platform_foundation PkgConfig::GIO
  LABEL integration TIMEOUT 180)
kv_gui_test(app_gallery_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GalleryTest.cpp
  LIBS kv_app
  TIMEOUT 400)
kv_gui_test(app_gallery_large_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GalleryLargeTest.cpp
  LIBS kv_app
  TIMEOUT 400)
# A 10-s recording of the kit, its sound starting late, played from the
# gallery to its end: the player closes in about the recording's length.
kv_gui_test(app_player_end_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlayerEndTest.cpp
  LIBS kv_app
  TIMEOUT 240)
# A recording of pure colour bands played from the gallery on a private Xvfb
# (Qt drawing with OpenGL) shows its colours. Its own main.
kv_gui_test(app_player_colour_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlayerColourTest.cpp
  LIBS kv_app
  TIMEOUT 240)
