kv_test(foundation_keyvalue_cache_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeyValueCacheTest.cpp
  LIBS kv_platform_foundation LABEL unit)
kv_test(foundation_user_defaults_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/UserDefaultsTest.cpp
  LIBS kv_platform_foundation LABEL unit)
kv_test(foundation_app_paths_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppPathsTest.cpp
  LIBS kv_platform_foundation LABEL unit)
kv_test(foundation_backends_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/BackendsTest.cpp
  LIBS kv_platform_foundation LABEL unit)
