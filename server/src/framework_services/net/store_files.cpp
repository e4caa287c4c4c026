#include "framework_services/net/store_files.hpp"

#include <chrono>

#include "zov/core/durable_file.hpp"
#include "zov/core/log.hpp"
#include "zov/core/paths.hpp"

namespace zov::server {

std::expected<std::optional<std::string>, std::string> read_store_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec == std::errc::no_such_file_or_directory || (!ec && !std::filesystem::exists(status))) return std::nullopt;
  if (ec) return std::unexpected(ec.message());
  auto text = read_file(path, kMaxStoreFileBytes);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

std::expected<void, std::string> move_store_file_aside(const std::filesystem::path& path) {
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  auto aside = path;
  aside += ".unreadable-" + std::to_string(stamp);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return std::unexpected(ec.message());
  log::warn("zov_server", "unreadable store file moved aside before writing",
            {{"path", path_to_lossy_string(path)}, {"moved_to", path_to_lossy_string(aside)}});
  return {};
}

}  // namespace zov::server
