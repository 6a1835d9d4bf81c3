kv_test(social_scripted_provider_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScriptedProviderTest.cpp
  LIBS kv_platform_social LABEL unit)
