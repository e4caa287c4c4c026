#pragma once
// The worker's command line: code-zov-worker <repo-or-package-root> <port>.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "zov/core/error.hpp"

namespace zov::worker {

struct WorkerArguments {
  std::filesystem::path root;  // canonical: absolute, links resolved
  std::uint16_t port = 0;
};

// Decimal 0 to 65535 with an optional leading "+"; leading zeros allowed.
Result<std::uint16_t> parse_port(std::string_view text);

// The arguments after the program name.
Result<WorkerArguments> parse_command_line(int argc, const char* const* argv);

}  // namespace zov::worker
