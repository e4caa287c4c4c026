# The web server's unit tests.
zov_add_test(NAME worker_web_codecs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_codec_test.cpp ${CMAKE_CURRENT_LIST_DIR}/socket_payloads_test.cpp
  LIBS zov_worker_web_codecs zov_test_support)
zov_add_test(NAME worker_web_http_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_rules_test.cpp LIBS zov_worker_core)
