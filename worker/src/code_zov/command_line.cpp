/*
 * Turns the worker's two arguments into a canonical root and a port, checking the count, then the
 * root, then the port, and reporting the first failure.
 */
#include "code_zov/command_line.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "zov/core/os_error.hpp"

namespace zov::worker {

Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("invalid digit found in string");
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so `value` never passes 655359 and a long text cannot wrap the
    // 32-bit number.
    if (value > UINT16_MAX) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

Result<WorkerArguments> parse_command_line(int argc, const char* const* argv) {
  if (argc != 3) return fail("usage: code-zov-worker <repo-or-package-root> <port>");
  // realpath fails when the path does not exist; its result comes from malloc, hence free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(argv[1], nullptr), std::free);
  if (!resolved) return fail(os_error(errno));
  auto port = parse_port(argv[2]);
  if (!port) return fail(port.error());
  return WorkerArguments{resolved.get(), *port};
}

}  // namespace zov::worker
