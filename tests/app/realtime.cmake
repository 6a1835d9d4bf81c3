# The realtime socket on the host of the edition file, against the stand-in
# service's realtime server.
if(TARGET kv_tools_service AND TARGET kv_app)
  kv_test(app_realtime_host_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RealtimeHostTest.cpp
    LIBS kv_app kv_tools_service LABEL integration TIMEOUT 120)
endif()
