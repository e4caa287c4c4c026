#include "framework_services/net/store_files.hpp"

#include <chrono>

#include "zov/core/durable_file.hpp"
#include "zov/core/json_file.hpp"
#include "zov/core/log.hpp"
#include "zov/core/paths.hpp"

namespace zov::server {

namespace {

template <class J>
std::expected<void, StoreWriteError> write_checked(const std::filesystem::path& path, const J& value,
                                                   std::string_view what) {
  const std::string text = to_pretty(value);
  if (text.size() > kMaxStoreFileBytes) {
    return std::unexpected(StoreWriteError{true, std::string(what) + " would grow past " +
                                                     std::to_string(kMaxStoreFileBytes) + " bytes; the change was refused"});
  }
  if (auto written = write_json_text_atomic(path, text); !written)
    return std::unexpected(StoreWriteError{false, written.error().message()});
  return {};
}

}  // namespace

std::expected<StoreFile, std::string> read_store_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec == std::errc::no_such_file_or_directory || (!ec && !std::filesystem::exists(status))) return StoreFile{};
  if (ec) return std::unexpected(ec.message());
  if (std::filesystem::is_regular_file(status)) {
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kMaxStoreFileBytes) return StoreFile{StoreFile::State::oversized, {}};
  }
  auto text = read_file(path, kMaxStoreFileBytes);
  if (!text) return std::unexpected(text.error().message());
  return StoreFile{StoreFile::State::present, std::move(*text)};
}

std::expected<void, StoreWriteError> write_store_json(const std::filesystem::path& path, const Json& value,
                                                      std::string_view what) {
  return write_checked(path, value, what);
}

std::expected<void, StoreWriteError> write_store_json(const std::filesystem::path& path,
                                                      const OrderedJson& value, std::string_view what) {
  return write_checked(path, value, what);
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
