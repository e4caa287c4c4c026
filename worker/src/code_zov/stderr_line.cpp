#include "code_zov/stderr_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zov::worker {

void write_stderr_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void log_worker_line(std::string_view text) {
  std::string line(kWorkerTag);
  line.append(text);
  write_stderr_line(line);
}

}  // namespace zov::worker
