# zov_add_test(NAME name SOURCES ... LIBS ...): one GoogleTest binary registered with CTest.
function(zov_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ZOV_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} zov_checkout GTest::gtest GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD OFF)
  # A test's own files are optimised for debugging, which takes a quarter less compile than -O2 and
  # changes nothing they check; the code they test keeps the build's optimisation in its libraries.
  # At -Og g++ reports uses of values it cannot prove set that -O2 proves set.
  target_compile_options(${T_NAME} PRIVATE
                         "$<$<AND:$<CONFIG:RelWithDebInfo>,$<CXX_COMPILER_ID:GNU>>:-Og;-Wno-maybe-uninitialized>")
  zov_precompile(${T_NAME})
  include(GoogleTest)
  gtest_discover_tests(${T_NAME} TEST_PREFIX ${T_NAME}. DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# zov_add_fuzzer(NAME name SOURCES ... LIBS ... INCLUDES ...): a libFuzzer executable, made only
# by clang, in test builds and in the fuzzing build (ZOV_FUZZ). scripts/fuzz runs each one briefly;
# by hand: name -max_total_time=60.
function(zov_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES Clang OR NOT (ZOV_BUILD_TESTS OR ZOV_FUZZ))
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_include_directories(${F_NAME} PRIVATE ${F_INCLUDES})
  set_property(GLOBAL APPEND PROPERTY ZOV_FUZZERS ${F_NAME})
endfunction()

# Asio, nlohmann/json and spdlog, which most files include, parsed once for the build rather than
# once per file (about half a small file's compile): zov_heavy_headers() makes the precompiled
# header, zov_precompile(target ...) and every test reuse it. With g++ only: clang refuses a header
# precompiled under other macro definitions than the file's (ZOV_VERSION), and only the fuzzing
# build is made with clang.
function(zov_heavy_headers)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  add_library(zov_heavy_headers OBJECT "${PROJECT_SOURCE_DIR}/cmake/heavy_headers.cpp")
  target_link_libraries(zov_heavy_headers PRIVATE zov_async)
  target_precompile_headers(zov_heavy_headers PRIVATE
    "${PROJECT_SOURCE_DIR}/libs/async/include/zov/async/asio.hpp" <nlohmann/json.hpp> <spdlog/spdlog.h>)
endfunction()

function(zov_precompile)
  if(NOT TARGET zov_heavy_headers)
    return()
  endif()
  foreach(target ${ARGN})
    target_precompile_headers(${target} REUSE_FROM zov_heavy_headers)
    # Every file that includes Asio refers to its error categories, which zov_async compiles.
    target_link_libraries(${target} PRIVATE zov_async)
  endforeach()
endfunction()
