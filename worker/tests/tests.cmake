# The worker's unit tests and fuzz targets.
zov_add_test(NAME worker_values_test
  SOURCES tests/values_test.cpp tests/wba_test.cpp tests/values_fuzz.cpp tests/wba_fuzz.cpp tests/values_fuzz_test.cpp
  LIBS zov_worker_values zov_test_support)

set(worker_value_sources src/code_zov/values/service_value.cpp src/code_zov/values/msgpack_codec.cpp
    src/code_zov/values/json_values.cpp src/code_zov/wba_codec/wba_codec.cpp)
zov_add_fuzzer(NAME worker_values_fuzz SOURCES tests/fuzz_entry.cpp tests/values_fuzz.cpp ${worker_value_sources}
  LIBS zov_core zov_msgpack INCLUDES src)
zov_add_fuzzer(NAME worker_wba_fuzz SOURCES tests/fuzz_entry.cpp tests/wba_fuzz.cpp ${worker_value_sources}
  LIBS zov_core zov_msgpack INCLUDES src)
if(TARGET worker_values_fuzz)
  target_compile_definitions(worker_values_fuzz PRIVATE ZOV_FUZZ_CHECK=check_service_values)
  target_compile_definitions(worker_wba_fuzz PRIVATE ZOV_FUZZ_CHECK=check_wba_stream)
endif()

zov_add_test(NAME worker_admission_test SOURCES tests/admission_test.cpp LIBS zov_worker_core)

# The server's envelope reader checks what the worker writes.
zov_add_test(NAME worker_pipe_test SOURCES tests/framework_pipe_test.cpp tests/inbound_frames_test.cpp
  tests/search_event_relay_test.cpp LIBS zov_worker_core zov_server_core)

zov_add_test(NAME worker_shells_test SOURCES tests/shell_manager_test.cpp LIBS zov_worker_core)
zov_add_test(NAME worker_zez_test SOURCES tests/zez_observer_test.cpp LIBS zov_worker_core)
include(${CMAKE_CURRENT_LIST_DIR}/web/web_tests.cmake)
