# The file service: paths and errors, listings, mutations, directory-usage scans and their pipe
# methods. Part of zov_server_core: the dispatcher and the scheduler reach it directly.
set(ZOV_FS_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(zov_server_core PRIVATE
  ${ZOV_FS_DIR}/fs_error.cpp
  ${ZOV_FS_DIR}/fs_paths.cpp
  ${ZOV_FS_DIR}/fs_listing.cpp
  ${ZOV_FS_DIR}/fs_mutations.cpp
  ${ZOV_FS_DIR}/fs_pipe_ops.cpp
  ${ZOV_FS_DIR}/fs_usage_scan.cpp
  ${ZOV_FS_DIR}/fs_usage_requests.cpp
)

zov_add_test(NAME fs_service_tests
  SOURCES ${ZOV_FS_DIR}/tests/fs_paths_test.cpp
          ${ZOV_FS_DIR}/tests/fs_listing_test.cpp
          ${ZOV_FS_DIR}/tests/fs_mutations_test.cpp
          ${ZOV_FS_DIR}/tests/fs_usage_scan_test.cpp
  LIBS zov_server_core zov_test_support)
if(TARGET fs_service_tests)
  target_include_directories(fs_service_tests PRIVATE ${PROJECT_SOURCE_DIR}/server/tests)
endif()

# Run by bench/fs_compare.sh; not part of the default build.
add_executable(fs_compare_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/fs_compare.cpp)
target_link_libraries(fs_compare_bench PRIVATE zov_server_core)
