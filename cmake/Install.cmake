# What `make install` puts under the prefix: the program, its resources
# (app/CMakeLists.txt: share/kova-recorder, where the resource locator looks
# from bin/), the applications menu entry, its icons and the AppStream
# metainfo. `make uninstall` removes the files install_manifest.txt lists.
include(GNUInstallDirs)

if(TARGET kova-recorder)
  install(TARGETS kova-recorder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(KV_DESKTOP_DIR ${PROJECT_SOURCE_DIR}/app/desktop)
install(FILES ${KV_DESKTOP_DIR}/tv.kova.recorder.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KV_DESKTOP_DIR}/tv.kova.recorder.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The icons are the application's own image scaled to the theme's sizes.
file(GLOB kv_icon_sizes RELATIVE ${KV_DESKTOP_DIR}/icons CONFIGURE_DEPENDS ${KV_DESKTOP_DIR}/icons/*)
foreach(size IN LISTS kv_icon_sizes)
  install(FILES ${KV_DESKTOP_DIR}/icons/${size}/tv.kova.recorder.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps)
endforeach()

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  COMMENT "Removing what install_manifest.txt lists")
