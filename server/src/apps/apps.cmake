# The app registry and lifecycle: manifests, registry, descriptors, launcher, running-app and
# readiness tables, the running-app records, bootstrap inputs, start/open/quit, readiness (and why a
# worker failed to start), the apps routes and their event streams.
target_sources(zov_server_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_bootstrap_inputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bootstrap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/descriptors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lifecycle_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readiness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/running_app_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/running_apps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sio_routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start_failure.cpp
)
