#pragma once
// JSON documents the server reads from text: the network exposure policy, the bookmarks
// file and the entry list of the editor asset-bundle manifest.

#include <string>
#include <string_view>
#include <vector>

#include "request_types/decode.hpp"
#include "request_types/http_records.hpp"

namespace zov::server::records {

struct NetworkPolicyDocument {
  bool allow_all = false;
  std::vector<std::string> source_networks;  // CIDR text, checked by the policy loader
  std::vector<std::string> local_addresses;
  static const Declaration<NetworkPolicyDocument>& declaration();
};

// The bookmarks file: an array of bookmarks; the first bad entry fails the read.
Decoded<std::vector<Bookmark>> read_bookmark_list(std::string_view text);

// One entry of the asset-bundle manifest, an object tagged by its member `kind`.
struct AssetBundleEntry {
  enum class Kind { file, tree, glob, template_file, version };
  Kind kind = Kind::file;
  std::string src;  // all kinds but version
  std::string dest;
  Json replacements = Json::object();  // template
  bool required = true;                // all kinds but version
};

// The kind of the manifest's `entries` member: an array of entries; the first bad entry
// fails the read.
struct AssetBundleEntryList {
  using type = std::vector<AssetBundleEntry>;
  static Decoded<type> decode(Cursor& cursor);
  static Json show(const type& entries);
};

// The editor asset-bundle manifest; keys that are not listed are skipped.
struct AssetBundleManifestDocument {
  std::string version_file;
  std::vector<std::string> exclude_extensions;
  std::vector<std::string> exclude_dirs;
  std::vector<AssetBundleEntry> entries;
  static const Declaration<AssetBundleManifestDocument>& declaration();
};

}  // namespace zov::server::records
