# Sign-in and sign-up screens, the social sign-in flows and the login button,
# offscreen against the in-process stand-in service and scripted providers.
if(TARGET kv_tools_service)
  kv_gui_test(app_login_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SignInTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SignUpTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SocialSignInTest.cpp ${CMAKE_CURRENT_LIST_DIR}/LoginButtonTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ScreenTextsTest.cpp
    LIBS kv_app kv_tools_service PkgConfig::HTTPLIB
    ENV "KOVA_EDITION_FILE=${CMAKE_CURRENT_LIST_DIR}/login-edition.json"
    TIMEOUT 400)
endif()
# The sign-in service without widgets: a pumped main queue, the stand-in
# service on loopback and scripted providers.
if(TARGET kv_tools_service)
  kv_test(app_signin_service_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SignInServiceTest.cpp
    LIBS kv_app kv_tools_service PkgConfig::HTTPLIB
    LABEL integration TIMEOUT 180
    ENV "KOVA_EDITION_FILE=${CMAKE_CURRENT_LIST_DIR}/login-edition.json")
endif()
# Where typing goes on the sign-in screen inside the application's window
# (log-out, back from sign-up) and the focus marks of its controls.
if(TARGET kv_tools_service AND TARGET kv_app)
  kv_gui_test(app_login_focus_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoginFocusTest.cpp
    LIBS kv_test_app_home_fixture kv_app kv_tools_service TIMEOUT 300)
endif()
