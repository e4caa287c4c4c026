#pragma once
// Program identity, the two informational flags, and ZOV_RUNTIME_BRIDGE_URL.

#include <span>
#include <string>
#include <string_view>

#include "zov/core/error.hpp"

namespace zov::server {

inline constexpr std::string_view kProgramName = "zov-server";
inline constexpr std::string_view kAppName = "zov";
std::string_view program_version();

// The compact JSON line printed by --build-info.
std::string build_info_json();

enum class CommandLine { handled, not_handled };

// Recognises exactly one argument "--version" or "--build-info" and prints its answer to stdout.
// `args` excludes the program name. Any other command line starts the server.
Result<CommandLine> print_build_info(std::span<const std::string> args);

// ZOV_RUNTIME_BRIDGE_URL unchanged, or "" when unset or not UTF-8.
std::string runtime_bridge_url_from_env();

}  // namespace zov::server
