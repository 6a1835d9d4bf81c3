# Sign-in and sign-up screens, the social sign-in flows and the login button,
# offscreen against the in-process stand-in service and scripted providers.
# Built from the login screens' own sources so that work in progress
# elsewhere in the application does not hold these tests up.
if(TARGET kv_tools_service)
  file(GLOB kv_login_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/LSLogin/*.cpp)
  kv_gui_test(app_login_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SignInTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SignUpTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SocialSignInTest.cpp ${CMAKE_CURRENT_LIST_DIR}/LoginButtonTest.cpp
            ${kv_login_sources} ${PROJECT_SOURCE_DIR}/app/I18N.cpp ${PROJECT_SOURCE_DIR}/app/Config.cpp
            ${PROJECT_SOURCE_DIR}/app/EditionFile.cpp ${PROJECT_SOURCE_DIR}/app/KovaLog.cpp
    LIBS kv_tools_service kv_platform_qt kv_nlutility_ui kv_nlutility kv_ktcomm kv_recording_kit
         kv_platform_social kv_platform_net kv_platform_foundation kv_platform_dispatch Qt6::Widgets
    ENV "KOVA_EDITION_FILE=${CMAKE_CURRENT_LIST_DIR}/login-edition.json"
    TIMEOUT 400)
endif()
