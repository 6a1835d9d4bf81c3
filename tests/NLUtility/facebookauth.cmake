if(TARGET PkgConfig::HTTPLIB)
  kv_test(nlutility_facebook_auth_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/NLFacebookAuth2Test.cpp
    LIBS kv_nlutility LABEL integration TIMEOUT 300)
  # After the test support library, which holds the servers and the browser.
  target_link_libraries(nlutility_facebook_auth_test PRIVATE kv_test_support PkgConfig::HTTPLIB)
endif()
