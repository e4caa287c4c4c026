# libFuzzer targets over velmor's outside input: shellspec documents and the MessagePack log scan.
zov_add_fuzzer(NAME velmor_shellspec_fuzz
  SOURCES tests/shellspec_fuzz.cpp src/shellspec.cpp
  LIBS zov_core yaml-cpp INCLUDES include)
zov_add_fuzzer(NAME velmor_log_scanner_fuzz
  SOURCES tests/log_scanner_fuzz.cpp src/msgpack_observation.cpp
  LIBS zov_core zov_msgpack INCLUDES include)
