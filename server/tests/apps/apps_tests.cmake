# Unit tests of the app registry and lifecycle; the launcher's start the Python test worker.
zov_add_test(NAME server_apps_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp ${CMAKE_CURRENT_LIST_DIR}/descriptors_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tables_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sio_routes_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/lifecycle_test.cpp ${CMAKE_CURRENT_LIST_DIR}/event_streams_test.cpp
          ${PROJECT_SOURCE_DIR}/velmor/tests/support.cpp
  LIBS zov_server_core zov_test_support)
if(TARGET server_apps_tests)
  target_include_directories(server_apps_tests PRIVATE ${PROJECT_SOURCE_DIR}/velmor/tests ${CMAKE_CURRENT_LIST_DIR}
                             ${CMAKE_CURRENT_LIST_DIR}/..)
endif()
