# Unit tests of the proxies: header rules, upstream URLs, raw paths, bridge timing.
zov_add_test(NAME server_proxy_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp ${CMAKE_CURRENT_LIST_DIR}/bridge_timing_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/proxy_shell_test.cpp
  LIBS zov_server_core zov_test_support)
if(TARGET server_proxy_tests)
  target_include_directories(server_proxy_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
endif()
