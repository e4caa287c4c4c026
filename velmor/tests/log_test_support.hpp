#pragma once
// Helpers of the log tests: writing log files, the Python log writer, and index look-ups.

#include <filesystem>
#include <string>
#include <vector>

#include "velmor/log_index.hpp"
#include "zov/core/json.hpp"

namespace zov::velmor::test {

void write_bytes(const std::filesystem::path& path, const std::string& bytes);
void append_bytes(const std::filesystem::path& path, const std::string& bytes);

// Runs tests/write_logs.py with `args` and parses the JSON line it prints.
Json run_log_writer(const std::vector<std::string>& args);
std::string log_writer_script();

// The ends of the complete records of an indexed entry.
std::vector<std::uint64_t> record_ends(const LogIndexEntry& entry);

}  // namespace zov::velmor::test
