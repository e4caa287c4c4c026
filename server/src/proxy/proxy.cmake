# Proxying to app workers, proxy shells and the velmor hub.
target_sources(zov_server_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_rewrite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_shell_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raw_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sio_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upstream_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_bridge.cpp
)
target_link_libraries(zov_server_core PRIVATE zov_regex)
