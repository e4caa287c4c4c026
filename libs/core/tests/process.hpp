#pragma once
// Running helper programs from tests: Python as an oracle, and children with a given environment.

#include <optional>
#include <string>
#include <vector>

namespace zov::testing {

struct ProcessResult {
  int exit_code;       // -1 when killed by a signal
  std::string output;  // standard output
};

// Runs `argv[0]` (a full path) with the given environment, or the test's own when none.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::optional<std::vector<std::string>>& env = std::nullopt);

// Runs `/usr/bin/python3 -c script args...` and returns its output lines; fails the test on a non-zero exit.
std::vector<std::string> run_python(const std::string& script, const std::vector<std::string>& args);

}  // namespace zov::testing
