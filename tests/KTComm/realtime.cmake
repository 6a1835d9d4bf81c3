# The realtime notification socket and the chat client.
kv_test(kt_realtime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime/RealtimeTest.cpp LIBS kv_ktcomm
  LABEL integration TIMEOUT 180)
if(TARGET PkgConfig::HTTPLIB)
  kv_test(kt_firebase_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime/FirebaseTest.cpp LIBS kv_ktcomm
    LABEL integration TIMEOUT 180)
  # After the test support library, which holds the HTTPS server.
  target_link_libraries(kt_firebase_test PRIVATE kv_test_support PkgConfig::HTTPLIB)
endif()
