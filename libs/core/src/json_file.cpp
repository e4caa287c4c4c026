#include "zov/core/json_file.hpp"

#include "zov/core/durable_file.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"

namespace zov {
namespace {

Result<void> write_text(const std::filesystem::path& target, const std::string& text) {
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
      return fail("failed to create " + path_to_lossy_string(target.parent_path()), os_error(ec.value()));
    }
  }
  return write_file_atomic(target, text, AtomicWriteOptions{.mode = 0600, .naming = {.prefix = ".zov-json-", .suffix = ".tmp"}});
}

}  // namespace

Result<void> write_json_file_atomic(const std::filesystem::path& target, const Json& value) {
  return write_text(target, to_pretty(value));
}

Result<void> write_json_file_atomic(const std::filesystem::path& target, const OrderedJson& value) {
  return write_text(target, to_pretty(value));
}

}  // namespace zov
