# socket.io client, streaming requests and the event-stream reader.
kv_test(net_socketio_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SocketIOTest.cpp LIBS kv_platform_net LABEL integration
  TIMEOUT 180)
if(TARGET PkgConfig::HTTPLIB)
  kv_test(net_stream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StreamTest.cpp LIBS kv_platform_net LABEL integration
    TIMEOUT 180)
  # After the test support library, which holds the HTTPS server.
  target_link_libraries(net_stream_test PRIVATE kv_test_support PkgConfig::HTTPLIB)
endif()
