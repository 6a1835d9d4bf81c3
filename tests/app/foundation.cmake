# The application's foundation: edition configuration, tables, paths,
# settings, toasts and hints.
kv_gui_test(app_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConfigTest.cpp ${CMAKE_CURRENT_LIST_DIR}/TablesTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PathTest.cpp
  LIBS kv_app LABEL unit)
kv_gui_test(app_settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SettingsTest.cpp LIBS kv_app LABEL unit)
kv_gui_test(app_toast_hint_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ToastHintTest.cpp LIBS kv_app
  ENV "KOVA_EDITION_FILE=${CMAKE_CURRENT_LIST_DIR}/data/foundation-edition.json")
