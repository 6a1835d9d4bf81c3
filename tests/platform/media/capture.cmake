kv_test(media_pixel_turn_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PixelTurnTest.cpp LIBS kv_platform_media LABEL unit)
kv_test(media_audio_input_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioInputTest.cpp LIBS kv_platform_media LABEL unit)

# The screen-size tests need XRandR; without its headers they are left out.
pkg_check_modules(KV_CAPTURE_XRANDR QUIET IMPORTED_TARGET xrandr)
kv_test(media_x11_grab_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/X11DisplayGrabberTest.cpp
  LIBS kv_platform_media PkgConfig::X11 LABEL integration)
if(KV_CAPTURE_XRANDR_FOUND)
  target_link_libraries(media_x11_grab_test PRIVATE PkgConfig::KV_CAPTURE_XRANDR)
  target_compile_definitions(media_x11_grab_test PRIVATE KV_HAVE_XRANDR)
endif()
