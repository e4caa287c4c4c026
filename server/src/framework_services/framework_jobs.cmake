# The framework job scheduler and the framework pipe operations: scheduler/, pipe/, net/.
# Part of zov_server_core: the dispatcher and the server state use them directly. The services they
# run are targets of their own below it.
set(ZOV_FRAMEWORK_JOBS_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(zov_server_core PRIVATE
  ${ZOV_FRAMEWORK_JOBS_DIR}/scheduler/directory_usage_job.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/scheduler/framework_scheduler.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/scheduler/git_jobs.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/scheduler/history_notice.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/scheduler/job_event_queue.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/scheduler/pipe_event_sink.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/scheduler/search_job_notifications.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/scheduler/search_jobs.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/net/git_net_ops.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/pipe/git_pipe_handler.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/pipe/git_pipe_ops.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/pipe/replies.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/pipe/search_pipe_handler.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/pipe/search_pipe_ops.cpp
  ${ZOV_FRAMEWORK_JOBS_DIR}/pipe/text_edit_pipe_ops.cpp
)
target_link_libraries(zov_server_core PUBLIC zov_git zov_search zov_text_edits zov_changes)

set(ZOV_FRAMEWORK_JOBS_TESTS ${PROJECT_SOURCE_DIR}/server/tests/framework_services)
zov_add_test(NAME framework_scheduler_tests
  SOURCES ${ZOV_FRAMEWORK_JOBS_TESTS}/scheduler_test.cpp
          ${ZOV_FRAMEWORK_JOBS_TESTS}/job_event_queue_test.cpp
          ${ZOV_FRAMEWORK_JOBS_TESTS}/search_job_notifications_test.cpp
          ${ZOV_FRAMEWORK_JOBS_TESTS}/git_jobs_test.cpp
          ${ZOV_FRAMEWORK_JOBS_TESTS}/search_jobs_test.cpp
          ${ZOV_FRAMEWORK_JOBS_TESTS}/job_pipe_ops_test.cpp
          ${ZOV_FRAMEWORK_JOBS_TESTS}/repository_locks_test.cpp
  LIBS zov_server_core zov_git_test_support)
if(TARGET framework_scheduler_tests)
  target_include_directories(framework_scheduler_tests PRIVATE ${PROJECT_SOURCE_DIR}/server/tests)
endif()

zov_add_test(NAME framework_pipe_bridge_tests
  SOURCES ${ZOV_FRAMEWORK_JOBS_TESTS}/git_pipe_bridge_test.cpp ${ZOV_FRAMEWORK_JOBS_TESTS}/search_pipe_bridge_test.cpp
          ${ZOV_FRAMEWORK_JOBS_TESTS}/directory_usage_pipe_bridge_test.cpp
          ${ZOV_FRAMEWORK_JOBS_TESTS}/text_edit_pipe_bridge_test.cpp
          ${PROJECT_SOURCE_DIR}/velmor/tests/support.cpp
  LIBS zov_server_core zov_git_test_support)
if(TARGET framework_pipe_bridge_tests)
  target_include_directories(framework_pipe_bridge_tests PRIVATE ${PROJECT_SOURCE_DIR}/velmor/tests
                             ${PROJECT_SOURCE_DIR}/server/tests)
endif()

# Run by bench/framework_jobs.sh; not part of the default build.
add_executable(framework_jobs_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/framework_jobs.cpp)
target_link_libraries(framework_jobs_bench PRIVATE zov_server_core)
