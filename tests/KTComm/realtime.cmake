# The realtime notification socket and the chat client.
kv_test(kt_realtime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime/RealtimeTest.cpp LIBS kv_ktcomm
  LABEL integration TIMEOUT 180)
