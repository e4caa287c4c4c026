# The worker's web server. The codecs stand alone, so that their fuzz targets need nothing else.
add_library(zov_worker_web_codecs
  ${CMAKE_CURRENT_LIST_DIR}/rpc_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_payloads.cpp
)
target_include_directories(zov_worker_web_codecs PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(zov_worker_web_codecs PUBLIC zov_worker_values zov_core zov_http)

target_sources(zov_worker_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/asset_gzip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asset_queries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asset_router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cross_origin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_socket_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socketio_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker_http.cpp
)
target_link_libraries(zov_worker_core PUBLIC zov_worker_web_codecs zov_http zov_url)

# bench/rpc_codec.sh installs msgpack-cxx for it.
find_package(msgpack CONFIG QUIET)
if(TARGET msgpackc-cxx)
  add_executable(rpc_codec_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/rpc_codec.cpp)
  target_link_libraries(rpc_codec_bench PRIVATE zov_worker_web_codecs msgpackc-cxx ZLIB::ZLIB)
endif()
