kv_test(foundation_child_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChildProcessTest.cpp
  LIBS kv_platform_foundation LABEL unit)
