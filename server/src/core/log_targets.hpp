#pragma once
// The log targets of the server's parts: the names its logs show and their filters select.

#include <string_view>

namespace zov::server {

inline constexpr std::string_view kServerLog = "zov_server";
inline constexpr std::string_view kAppProxyLog = "zov_server::app_proxy";
inline constexpr std::string_view kAppsLifecycleLog = "zov_server::apps_lifecycle";
inline constexpr std::string_view kAuthLog = "zov_server::auth";
inline constexpr std::string_view kLauncherLog = "zov_server::launcher";
inline constexpr std::string_view kProxyTransportLog = "zov_server::proxy_transport";
inline constexpr std::string_view kSioProxyLog = "zov_server::sio_proxy";
inline constexpr std::string_view kGitSummaryLog = "zov_server::framework::git_summary";

}  // namespace zov::server
