# Sign-in and sign-up screens, the social sign-in flows and the login button,
# offscreen against the in-process stand-in service and scripted providers.
if(TARGET kv_tools_service)
  kv_gui_test(app_login_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SignInTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SignUpTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SocialSignInTest.cpp ${CMAKE_CURRENT_LIST_DIR}/LoginButtonTest.cpp
    LIBS kv_app kv_tools_service
    ENV "KOVA_EDITION_FILE=${CMAKE_CURRENT_LIST_DIR}/login-edition.json"
    TIMEOUT 400)
endif()
