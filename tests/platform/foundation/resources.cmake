kv_test(foundation_resources_console_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/BundleResourcesTest.cpp
  LIBS kv_platform_foundation LABEL unit)
