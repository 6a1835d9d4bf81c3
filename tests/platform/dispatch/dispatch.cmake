kv_test(dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MainQueueTest.cpp ${CMAKE_CURRENT_LIST_DIR}/QueuesTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ReadSourceTest.cpp LIBS kv_platform_dispatch LABEL unit)
