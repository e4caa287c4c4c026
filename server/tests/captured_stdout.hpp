#pragma once
// Standard output, where log events go, redirected into a file for as long as this lives.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "zov/core/log.hpp"

namespace zov::server::test {

class CapturedStdout {
 public:
  explicit CapturedStdout(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~CapturedStdout() {
    log::flush(std::chrono::seconds(60));
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // The lines written so far that contain `text`.
  std::vector<std::string> lines_with(std::string_view text) const {
    log::flush(std::chrono::seconds(60));
    std::fflush(stdout);
    std::vector<std::string> found;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::filesystem::path path_;
  int saved_;
};

}  // namespace zov::server::test
