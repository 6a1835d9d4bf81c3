kv_test(net_socketio_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SocketIOTest.cpp LIBS kv_platform_net LABEL integration
  TIMEOUT 180)
