// zov-server: the process entry.

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "startup.hpp"
#include "zov/async/runtime.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<zov::async::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  auto outcome = runtime->block_on(zov::server::server_main(std::move(args)));
  if (outcome && *outcome) return 0;
  const zov::Error& error = outcome ? outcome->error() : outcome.error();
  std::fprintf(stderr, "Error: %s\n", error.report().c_str());
  return 1;
}
