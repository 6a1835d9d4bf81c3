# Deep and damaged input for every reader of outside or user-editable JSON
# and property lists.
kv_gui_test(app_bad_input_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/BadInputTest.cpp LIBS kv_app LABEL unit)
