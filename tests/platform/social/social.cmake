kv_test(social_scripted_provider_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScriptedProviderTest.cpp
  LIBS kv_platform_social LABEL unit)
if(TARGET PkgConfig::HTTPLIB)
  kv_test(social_oauth_provider_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/OAuthProviderTest.cpp
    LIBS kv_platform_social LABEL integration TIMEOUT 300)
  # After the test support library, which holds the servers and the browser.
  target_link_libraries(social_oauth_provider_test PRIVATE kv_test_support PkgConfig::HTTPLIB)
endif()
kv_test(social_loopback_listener_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoopbackListenerTest.cpp
  LIBS kv_platform_social LABEL unit TIMEOUT 120)
