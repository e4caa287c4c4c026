# Proxying to app workers, proxy shells and the velmor hub.
target_sources(zov_server_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/upstream_url.cpp
)
