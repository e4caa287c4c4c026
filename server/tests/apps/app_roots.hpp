#pragma once
// Temporary app roots with real app directories, manifests and shellspecs, for the apps tests.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/registry.hpp"
#include "support.hpp"
#include "zov/core/json.hpp"

namespace zov::server::test {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class AppRoots {
 public:
  // Root `index` (0: builtin, 1: user_local, ...), created on first use.
  std::filesystem::path root(std::size_t index = 0) {
    auto path = dir_.path() / ("root" + std::to_string(index));
    std::filesystem::create_directories(path);
    return path;
  }

  // An app directory under root `index` holding `manifest` as its manifest.json text.
  std::filesystem::path app(const std::string& dir_name, const std::string& manifest, std::size_t index = 0) {
    auto dir = root(index) / dir_name;
    write_file(dir / "manifest.json", manifest);
    return dir;
  }
  std::filesystem::path app(const std::string& dir_name, const Json& manifest, std::size_t index = 0) {
    return app(dir_name, manifest.dump(), index);
  }

  std::vector<AppRoot> roots(std::size_t count = 1) {
    static const char* kinds[] = {"builtin", "user_local"};
    std::vector<AppRoot> out;
    for (std::size_t i = 0; i < count; ++i)
      out.push_back({i < 2 ? kinds[i] : "extra_" + std::to_string(i), root(i)});
    return out;
  }

  AppRegistry load(std::size_t count = 1) { return load_app_registry(roots(count)); }

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  velmor::test::TempDir dir_;
};

}  // namespace zov::server::test
