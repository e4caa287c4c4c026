# The framework services' HTTP routes: browse, state, bookmarks, settings. Part of zov_server_core.
set(ZOV_NET_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(zov_server_core PRIVATE
  ${ZOV_NET_DIR}/bookmarks.cpp
  ${ZOV_NET_DIR}/bookmark_net_ops.cpp
  ${ZOV_NET_DIR}/fs_net_ops.cpp
  ${ZOV_NET_DIR}/state_store.cpp
  ${ZOV_NET_DIR}/state_net_ops.cpp
)
