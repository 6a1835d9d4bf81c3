# Every outside library, found once, as imported targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Boost 1.74 REQUIRED)
# Asio and Beast compiled once (cmake/BoostNet.cpp) instead of in every
# source that uses them; the macros that say so travel with Boost::boost,
# so every user agrees.
add_library(kv_boost_net STATIC ${CMAKE_CURRENT_LIST_DIR}/BoostNet.cpp)
kv_line_tables_only(${CMAKE_CURRENT_LIST_DIR}/BoostNet.cpp)
target_include_directories(kv_boost_net SYSTEM PUBLIC ${Boost_INCLUDE_DIRS})
target_compile_definitions(kv_boost_net PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(kv_boost_net PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
set_property(TARGET Boost::boost APPEND PROPERTY INTERFACE_LINK_LIBRARIES kv_boost_net)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavfilter libswresample libswscale libavutil)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes)
# libyuv (no pkg-config file in Debian): display frames to the encoder's pictures.
find_library(LIBYUV_LIBRARY yuv REQUIRED)
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse-simple libpulse)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# The window icon, read without Qt's image plugins (Qt Gui links libpng itself).
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng16)
pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
# "Open In...": the desktop applications registered for a file's type.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

# The application, platform/qt and the utility kit's UI target are Qt 6
# Widgets; the gallery's player is Qt Multimedia (FFmpeg backend).
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network DBus Test Multimedia MultimediaWidgets)
if(NOT Qt6_FOUND)
  message(FATAL_ERROR "Qt 6 (qt6-base-dev, qt6-multimedia-dev) is required: run `make deps`")
endif()
