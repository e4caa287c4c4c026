#pragma once
// The editor asset bundle: a manifest below the project root describes a zip archive of editor
// assets, built afresh on every request, with the version text of those assets; and its two routes.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "frontend/zip_writer.hpp"
#include "zov/core/error.hpp"
#include "zov/http/file_body.hpp"
#include "zov/http/router.hpp"

namespace zov::server {

struct BundleFile {
  std::string src, dest;
  bool required = true;
};
struct BundleTree {
  std::string src, dest;
  bool required = true;
};
struct BundleGlob {
  std::string src, dest;
  bool required = true;
};
struct BundleTemplate {
  std::string src, dest;
  std::map<std::string, std::string> replacements;
  bool required = true;
};
struct BundleVersion {
  std::string dest;
};
using AssetBundleEntry = std::variant<BundleFile, BundleTree, BundleGlob, BundleTemplate, BundleVersion>;

struct AssetBundleManifest {
  std::string version_file;
  std::vector<std::string> exclude_extensions;
  std::vector<std::string> exclude_dirs;
  std::vector<AssetBundleEntry> entries;
};

struct EditorAssetBundle {
  std::string version;
  std::shared_ptr<http::FileBody> archive;  // the built zip, its name already gone
};

// The manifest's place below the project root.
inline constexpr std::string_view kBundleManifestPath = "app/android_editor_assets_bundle.json";

// Strict decoding: unknown keys ignored, repeated keys and trailing text refused.
Result<AssetBundleManifest> decode_bundle_manifest(std::string_view text);
Result<AssetBundleManifest> read_bundle_manifest(const std::filesystem::path& project_root);
Result<std::string> read_version_file(const std::filesystem::path& path);
Result<std::string> read_editor_version(const std::filesystem::path& project_root);
// Blocking: run it off the I/O threads.
Result<EditorAssetBundle> build_editor_asset_bundle(const std::filesystem::path& project_root);

Result<std::filesystem::path> resolve_bundle_path(const std::filesystem::path& project_root, std::string_view rel);
Result<std::string> check_archive_path(std::string_view text);
Result<std::string> join_archive_components(const std::filesystem::path& path);
bool is_bundle_path_included(const AssetBundleManifest& manifest, const std::filesystem::path& path);
Result<void> add_bundle_file(ZipWriter& zip, const std::filesystem::path& path, std::string_view name);
Result<void> add_bundle_tree(ZipWriter& zip, const AssetBundleManifest& manifest, const std::filesystem::path& tree_root,
                             const std::filesystem::path& dir, std::string_view prefix);

// GET /api/editor_version and GET /api/editor_assets_bundle.
http::Router editor_asset_routes(std::filesystem::path project_root);

}  // namespace zov::server
