// zov-server: the process entry.

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "startup.hpp"
#include "zov/async/runtime.hpp"
#include "zov/core/log.hpp"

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
  // The log lines that led here come first on a console that shows both streams.
  zov::log::flush(std::chrono::seconds(2));
  std::fprintf(stderr, "Error: %s\n", error.report().c_str());
  return 1;
}
