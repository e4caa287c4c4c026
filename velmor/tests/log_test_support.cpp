/*
 * Writes and appends raw bytes, runs the Python log writer and parses its whole output as one JSON
 * value, and lists the record ends an index entry holds.
 */
#include "log_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "process.hpp"
#include "checkout.hpp"

namespace zov::velmor::test {

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

void append_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::app);
  file << bytes;
}

std::string log_writer_script() { return zov::testing::checkout_file("velmor/tests/write_logs.py"); }

Json run_log_writer(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", log_writer_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = zov::testing::run_process(argv);
  EXPECT_EQ(result.exit_code, 0);
  return Json::parse(result.output);
}

std::vector<std::uint64_t> record_ends(const LogIndexEntry& entry) {
  std::vector<std::uint64_t> ends;
  for (std::uint64_t k = 0; k < entry.record_count; ++k) {
    auto end = log_record_end(entry, k);
    EXPECT_TRUE(end) << end.error().message();
    // A failed look-up counts as a test failure and stores 0, so the vector still has one element
    // per record and later positions do not shift.
    ends.push_back(end.value_or(0));
  }
  return ends;
}

}  // namespace zov::velmor::test
