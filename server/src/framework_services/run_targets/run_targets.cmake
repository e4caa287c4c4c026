# Run-target routes: the registry of published loopback ports and its pipe methods.
set(ZOV_RUN_TARGETS_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(zov_server_core PRIVATE
  ${ZOV_RUN_TARGETS_DIR}/run_target_registry.cpp
  ${ZOV_RUN_TARGETS_DIR}/run_target_pipe_ops.cpp
  ${ZOV_RUN_TARGETS_DIR}/run_target_routes.cpp
  ${ZOV_RUN_TARGETS_DIR}/run_target_tunnel.cpp
)

zov_add_test(NAME run_target_tests
  SOURCES ${ZOV_RUN_TARGETS_DIR}/tests/run_target_registry_test.cpp
          ${ZOV_RUN_TARGETS_DIR}/tests/run_target_routes_test.cpp
          ${ZOV_RUN_TARGETS_DIR}/tests/run_target_tunnel_test.cpp
  LIBS zov_server_core)
