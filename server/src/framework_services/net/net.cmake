# The framework services' HTTP routes: browse, state, bookmarks, settings. Part of zov_server_core.
set(ZOV_NET_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(zov_server_core PRIVATE
  ${ZOV_NET_DIR}/bookmarks.cpp
  ${ZOV_NET_DIR}/bookmark_net_ops.cpp
  ${ZOV_NET_DIR}/fs_net_ops.cpp
  ${ZOV_NET_DIR}/settings.cpp
  ${ZOV_NET_DIR}/settings_net_ops.cpp
  ${ZOV_NET_DIR}/store_files.cpp
  ${ZOV_NET_DIR}/state_store.cpp
  ${ZOV_NET_DIR}/state_net_ops.cpp
)

zov_add_test(NAME framework_net_tests
  SOURCES ${ZOV_NET_DIR}/tests/bookmarks_test.cpp
          ${ZOV_NET_DIR}/tests/state_store_test.cpp
  LIBS zov_server_core zov_test_support)
