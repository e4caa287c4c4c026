/*
 * Turns a JSON manifest into a zip archive on disk and serves it, or just the version text, over
 * HTTP. The manifest is decoded into one variant per entry, and add_entry dispatches on it to
 * write files, trees, glob matches, filled templates or the version through one shared ZipWriter.
 * Source paths are tested as text to stay project-relative, and archive names go through
 * check_archive_path, before use. The archive lives in a TempArchive that must be created, filled,
 * finished, closed and reopened in that order. The first error ends the build and becomes the
 * route's error response.
 */
#include "frontend/android_assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "frontend/glob.hpp"
#include "request_types/documents.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/env.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"
#include "zov/http/file_body.hpp"
#include "zov/http/json_response.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

// The limit for one source file, and also the limit given when the finished archive is opened for
// sending, so raising it affects both.
constexpr std::size_t kMaxEntryBytes = 4UL * 1024 * 1024 * 1024;
// Covers the version file as well as the manifest.
constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

// For messages: the lossy text may differ from the real path, so it must not be used to open a
// file.
std::string shown(const fs::path& path) { return path_to_lossy_string(path); }

// ---- manifest decoding ----

Result<AssetBundleEntry> bundle_entry(records::AssetBundleEntry entry) {
  using Kind = records::AssetBundleEntry::Kind;
  switch (entry.kind) {
    case Kind::file: return BundleFile{std::move(entry.src), std::move(entry.dest), entry.required};
    case Kind::tree: return BundleTree{std::move(entry.src), std::move(entry.dest), entry.required};
    case Kind::glob: return BundleGlob{std::move(entry.src), std::move(entry.dest), entry.required};
    case Kind::version: return BundleVersion{std::move(entry.dest)};
    case Kind::template_file: {
      std::map<std::string, std::string> replacements;
      for (auto& [key, value] : entry.replacements.items()) {
        // One value of another type, such as a number, refuses the whole manifest, not just this
        // replacement.
        if (!value.is_string()) return fail("invalid type: " + json_text::describe(value) + ", expected a string");
        replacements.emplace(key, value.get<std::string>());
      }
      return BundleTemplate{std::move(entry.src), std::move(entry.dest), std::move(replacements), entry.required};
    }
  }
  // Reached when kind holds a value outside the five cases above.
  return fail("unknown asset bundle entry");
}

// ---- paths ----

bool has_parent_component(std::string_view text) {
  // The bound is <= so that the piece after the last slash is examined too. For "a/.." the pieces
  // are "a" and "..", which gives true; "a..b" is one piece and gives false.
  for (std::size_t start = 0; start <= text.size();) {
    auto slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (text.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// Joined as text: the root, "/" unless it ends with one, then the relative path.
fs::path join_text(const fs::path& root, std::string_view rel) {
  // The / operator of fs::path would drop the root if rel were absolute; joining text keeps the
  // root in front whatever rel holds.
  std::string out = root.native();
  if (!out.ends_with('/')) out += '/';
  out += rel;
  return out;
}

// ---- build ----

Result<std::string> read_text(const fs::path& path) {
  auto bytes = read_file(path, kMaxEntryBytes);
  if (!bytes) return fail("read " + shown(path), bytes.error());
  // Templates are edited as text, and replace_every steps by UTF-8 lead bytes when a key is empty,
  // so invalid bytes are refused here. Plain files skip this check and are copied as bytes.
  if (!is_valid_utf8(*bytes)) return fail("read " + shown(path), Error("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

bool is_regular(const fs::path& path) {
  // stat follows links, so a link to a regular file counts as one. Any failure, a missing file or
  // a denied directory alike, gives false, and the caller then treats the source as missing.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every occurrence of `key`, left to right; an empty key stands between every two characters.
std::string replace_every(const std::string& text, const std::string& key, const std::string& value) {
  std::string out;
  // Searching for an empty key would match at the same place forever, so it has its own loop. With
  // value "-", the text "ab" becomes "-a-b-", and an empty text becomes "-".
  if (key.empty()) {
    for (std::size_t i = 0; i < text.size();) {
      out += value;
      std::size_t len = 1;
      // The lead byte gives the length of the whole character, so a value is never put inside a
      // multi-byte one. This relies on the text being valid UTF-8.
      const unsigned char lead = static_cast<unsigned char>(text[i]);
      if (lead >= 0xf0) len = 4;
      else if (lead >= 0xe0) len = 3;
      else if (lead >= 0xc0) len = 2;
      out.append(text, i, len);
      i += len;
    }
    out += value;
    return out;
  }
  // Matches do not overlap and inserted values are not searched again in this pass: "aaa" with key
  // "aa" and value "b" copies nothing, adds "b", moves start to 2, finds no more and appends the
  // last "a", giving "ba".
  std::size_t start = 0;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, start)) {
    out.append(text, start, at - start);
    out += value;
    start = at + key.size();
  }
  out.append(text, start);
  return out;
}

// Only characters that are safe in a file name survive from the version text.
std::string file_name_part(std::string_view version) {
  // A slash would turn the version into a subdirectory of the temporary directory. "1.2/b" becomes
  // "1.2_b"; bytes from 0x80 up pass unchanged, so multi-byte characters stay whole.
  std::string out;
  for (unsigned char c : version) out += (c == '/' || c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c);
  return out;
}

Result<std::string> random_alnum(std::size_t n) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Twice the bytes needed, so that one round is usually enough although some are thrown away; the
  // loop draws again if too few remain.
  std::vector<std::uint8_t> bytes(n * 2);
  std::string out;
  while (out.size() < n) {
    if (auto filled = fill_random(bytes); !filled) return fail(filled.error());
    // Byte 247 maps to 61, the last character. Without the cut-off, bytes 248 to 255 would map to
    // 0 to 7 and make the first eight letters more likely.
    for (auto b : bytes)  // 248 = 4 * 62: unbiased
      if (b < 248 && out.size() < n) out += kChars[b % 62];
  }
  return out;
}

// The temporary archive; removed when the build ends early.
class TempArchive {
 public:
  // Runs after a successful build too. By then the descriptor is already closed, and the unlink
  // removes just the name while the opened body keeps the data reachable.
  ~TempArchive() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Result<void> create(const fs::path& dir, std::string_view version) {
    // A name that is already taken is the one failure worth another suffix; any other error would
    // recur, so it is returned at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto suffix = random_alnum(6);
      if (!suffix) return fail(suffix.error());
      fs::path candidate = dir / ("editor_assets_" + file_name_part(version) + "_" + *suffix + ".zip");
      // O_EXCL makes the open fail if the name exists, so concurrent builds of the same version
      // cannot share a file. Mode 0600 keeps the archive readable by its owner alone.
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        // Set after the open succeeds, so the destructor cannot unlink a file that this object did
        // not create.
        path_ = std::move(candidate);
        return {};
      }
      if (errno != EEXIST) return fail(os_error(errno));
    }
    return fail(os_error(EEXIST));
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  Result<void> close() {
    // The descriptor is given up before the call, so the destructor will not close the same number
    // again even when this close reports an error. The result matters because a delayed write
    // error can first appear here.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(os_error(errno));
    return {};
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

fs::path bundle_temp_dir(const fs::path& project_root) {
  // Any state other than unset takes the variable's value as it is, with no fallback to the
  // project directory when it is empty.
  auto value = env_get("TEMPDIR");
  if (value.state != EnvValue::State::unset) return fs::path(value.value);
  return project_root / "framework" / "tarnik" / "target" / "editor-assets-bundles";
}

Result<void> add_glob(ZipWriter& zip, const AssetBundleManifest& manifest, const fs::path& project_root,
                      const BundleGlob& entry) {
  // Tested before the join, because afterwards a leading slash would merely look like a doubled
  // separator.
  if (entry.src.starts_with('/') || has_parent_component(entry.src))
    return fail("bundle glob must stay project-relative: " + entry.src);
  const std::string pattern = path_to_lossy_string(join_text(project_root, entry.src));
  // The destination is checked before matching, so a bad one fails even if the glob is optional
  // and matches nothing.
  auto prefix = check_archive_path(entry.dest);
  if (!prefix) return fail(prefix.error());
  auto matches = expand_glob(pattern);
  if (!matches) {
    const bool bad_pattern = matches.error().kind == GlobFailure::Kind::bad_pattern;
    return fail((bad_pattern ? "read glob pattern " : "read glob candidate for ") + entry.src, matches.error().error);
  }
  std::vector<fs::path> files;
  for (auto& path : *matches)
    if (is_regular(path) && is_bundle_path_included(manifest, path)) files.push_back(std::move(path));
  // Sorting makes the archive order independent of the order of the matches, and puts equal paths
  // side by side, which std::unique needs to remove them.
  std::ranges::sort(files);
  files.erase(std::unique(files.begin(), files.end()), files.end());
  // Exclusions have been applied by now, so a required glob whose matches are all excluded fails
  // as well.
  if (files.empty()) {
    if (entry.required) return fail("required bundle glob matched no files: " + entry.src);
    return {};
  }
  for (const auto& path : files) {
    // The directories of a match are dropped: with destination "assets", a match at
    // "img/icons/a.png" is stored as "assets/a.png". Use a tree entry to keep the structure.
    const std::string file_name = path.filename().native();
    if (!is_valid_utf8(file_name)) return fail("glob match missing UTF-8 file name");
    auto name = check_archive_path(*prefix + "/" + file_name);
    if (!name) return fail(name.error());
    if (auto added = add_bundle_file(zip, path, *name); !added) return added;
  }
  return {};
}

Result<void> add_entry(ZipWriter& zip, const AssetBundleManifest& manifest, const fs::path& project_root,
                       const AssetBundleEntry& entry) {
  // In the file, tree and template branches an absent optional source returns success before the
  // destination is looked at, so a bad destination shows up only once the source exists.
  if (const auto* file = std::get_if<BundleFile>(&entry)) {
    auto path = resolve_bundle_path(project_root, file->src);
    if (!path) return fail(path.error());
    if (!is_regular(*path)) {
      if (file->required) return fail("required bundle file missing: " + shown(*path));
      return {};
    }
    auto name = check_archive_path(file->dest);
    if (!name) return fail(name.error());
    return add_bundle_file(zip, *path, *name);
  }
  if (const auto* tree = std::get_if<BundleTree>(&entry)) {
    auto path = resolve_bundle_path(project_root, tree->src);
    if (!path) return fail(path.error());
    if (!is_dir(*path)) {
      if (tree->required) return fail("required bundle tree missing: " + shown(*path));
      return {};
    }
    auto prefix = check_archive_path(tree->dest);
    if (!prefix) return fail(prefix.error());
    // The path is passed twice, as the root that is cut off the stored names and as the directory
    // where the walk starts.
    return add_bundle_tree(zip, manifest, *path, *path, *prefix);
  }
  if (const auto* glob = std::get_if<BundleGlob>(&entry)) return add_glob(zip, manifest, project_root, *glob);
  if (const auto* tmpl = std::get_if<BundleTemplate>(&entry)) {
    auto path = resolve_bundle_path(project_root, tmpl->src);
    if (!path) return fail(path.error());
    if (!is_regular(*path)) {
      if (tmpl->required) return fail("required bundle template missing: " + shown(*path));
      return {};
    }
    auto text = read_text(*path);
    if (!text) return fail(text.error());
    std::string body = std::move(*text);
    // Replacements run one after another in the map's key order, not the manifest's, and a later
    // one also sees text put in by an earlier one. With A to B and B to C, "AB" becomes "BB" and
    // then "CC".
    for (const auto& [key, value] : tmpl->replacements) body = replace_every(body, key, value);
    auto name = check_archive_path(tmpl->dest);
    if (!name) return fail(name.error());
    return zip.add_file(*name, body);
  }
  // The other four alternatives have returned by now. A new variant alternative needs its own
  // branch above, or std::get throws here.
  const auto& version = std::get<BundleVersion>(entry);
  auto name = check_archive_path(version.dest);
  if (!name) return fail(name.error());
  // Goes through the manifest again and stores the trimmed text, not the raw bytes of the version
  // file.
  auto text = read_editor_version(project_root);
  if (!text) return fail(text.error());
  return zip.add_file(*name, *text);
}

// The directories on the current walk are tracked by device and inode: a link back to one of them is
// not entered, so a link to an ancestor neither loops nor grows the archive.
Result<void> walk_tree(ZipWriter& zip, const AssetBundleManifest& manifest, const fs::path& tree_root,
                       const fs::path& dir, std::string_view prefix, std::set<std::pair<dev_t, ino_t>>& ancestors) {
  struct stat dir_stat {};
  if (::stat(dir.c_str(), &dir_stat) != 0) {
    const Error cause = os_error(errno);
    return fail("stat " + shown(dir), cause);
  }
  const std::pair<dev_t, ino_t> id{dir_stat.st_dev, dir_stat.st_ino};
  if (ancestors.contains(id)) return {};
  ancestors.insert(id);
  // Takes the directory off the set on every way out, errors included. The set thus holds the
  // current chain and not all directories seen, so two sibling links to one directory are both
  // archived.
  struct Leave {
    std::set<std::pair<dev_t, ino_t>>& set;
    std::pair<dev_t, ino_t> id;
    ~Leave() { set.erase(id); }
  } leave{ancestors, id};

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("read dir " + shown(dir), Error(ec.message()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  // Catches an error from the increment whether the loop ended by the break or because the
  // iterator reached its end, so a partial listing is not archived as if complete.
  if (ec) return fail("collect dir " + shown(dir), Error(ec.message()));
  // Directory order is unspecified; sorting gives the same entry order for the same tree.
  std::ranges::sort(names);

  for (const auto& child_name : names) {
    const fs::path child = dir / child_name;
    // Comes before the stat, so a broken link with an excluded name is passed over, while any
    // other broken link fails the build.
    if (!is_bundle_path_included(manifest, child)) continue;
    struct stat st {};
    if (::stat(child.c_str(), &st) != 0) {
      const Error cause = os_error(errno);
      return fail("stat " + shown(child), cause);
    }
    // Sockets, pipes and devices match neither branch and are left out without an error.
    if (S_ISREG(st.st_mode)) {
      const std::string& root_text = tree_root.native();
      const std::string& child_text = child.native();
      if (!child_text.starts_with(root_text))
        return fail("strip " + shown(tree_root) + " from " + shown(child), Error("prefix not found"));
      // With tree root "/p/res", child "/p/res/img/a.png" leaves "/img/a.png"; relative_path drops
      // the slash, and prefix "assets" then gives "assets/img/a.png".
      auto rel = join_archive_components(fs::path(child_text.substr(root_text.size())).relative_path());
      if (!rel) return fail(rel.error());
      auto name = check_archive_path(std::string(prefix) + "/" + *rel);
      if (!name) return fail(name.error());
      if (auto added = add_bundle_file(zip, child, *name); !added) return added;
    } else if (S_ISDIR(st.st_mode)) {
      // Only the directory changes on the way down; root and prefix stay the same, since names are
      // computed from the full child path.
      if (auto walked = walk_tree(zip, manifest, tree_root, child, prefix, ancestors); !walked) return walked;
    }
  }
  return {};
}

}  // namespace

Result<AssetBundleManifest> decode_bundle_manifest(std::string_view text) {
  auto document = records::from_text<records::AssetBundleManifestDocument>(text);
  if (!document) return fail(document.error().text());
  AssetBundleManifest manifest{std::move(document->version_file), std::move(document->exclude_extensions),
                               std::move(document->exclude_dirs), {}};
  // Manifest order is kept, and it becomes the order in which entries are written to the archive.
  for (auto& entry : document->entries) {
    auto converted = bundle_entry(std::move(entry));
    if (!converted) return fail(converted.error());
    manifest.entries.push_back(std::move(*converted));
  }
  return manifest;
}

Result<AssetBundleManifest> read_bundle_manifest(const fs::path& project_root) {
  const fs::path path = join_text(project_root, kBundleManifestPath);
  auto bytes = read_file(path, kMaxManifestBytes);
  if (!bytes) return fail("read " + shown(path), bytes.error());
  if (!is_valid_utf8(*bytes)) return fail("read " + shown(path), Error("stream did not contain valid UTF-8"));
  auto manifest = decode_bundle_manifest(*bytes);
  if (!manifest) return fail("parse " + shown(path), manifest.error());
  return manifest;
}

Result<std::string> read_version_file(const fs::path& path) {
  auto bytes = read_file(path, kMaxManifestBytes);
  if (!bytes) return fail("read version file " + shown(path), bytes.error());
  if (!is_valid_utf8(*bytes))
    return fail("read version file " + shown(path), Error("stream did not contain valid UTF-8"));
  auto version = trim(*bytes);
  // A file holding nothing but blank space is an error, so callers never get an empty version.
  if (version.empty()) return fail("version file is empty at " + shown(path));
  return std::string(version);
}

Result<std::string> read_editor_version(const fs::path& project_root) {
  auto manifest = read_bundle_manifest(project_root);
  if (!manifest) return fail(manifest.error());
  auto path = resolve_bundle_path(project_root, manifest->version_file);
  if (!path) return fail(path.error());
  // version_file_missing looks for this wording to choose status 404. Changing the text here
  // without changing it there turns the answer into 500.
  if (!is_regular(*path)) return fail("version file not found at " + shown(*path));
  return read_version_file(*path);
}

Result<EditorAssetBundle> build_editor_asset_bundle(const fs::path& project_root) {
  auto manifest = read_bundle_manifest(project_root);
  if (!manifest) return fail(manifest.error());
  auto version_path = resolve_bundle_path(project_root, manifest->version_file);
  if (!version_path) return fail(version_path.error());
  // Read before the archive is created because the version is part of its file name.
  auto version = read_version_file(*version_path);
  if (!version) return fail(version.error());

  const fs::path temp_dir = bundle_temp_dir(project_root);
  // An empty path means the current directory: there is nothing to create, and the archive name is
  // then relative.
  if (!temp_dir.empty()) {
    std::error_code ec;
    fs::create_directories(temp_dir, ec);
    if (ec) return fail("create bundle temp root " + shown(temp_dir), Error(ec.message()));
  }
  // Declared before the writer, so it is destroyed after it, and on an early return the descriptor
  // stays open for as long as the writer exists.
  TempArchive archive;
  if (auto created = archive.create(temp_dir, *version); !created)
    return fail("create temp bundle under " + shown(temp_dir), created.error());

  ZipWriter zip(archive.fd());
  for (const auto& entry : manifest->entries)
    if (auto added = add_entry(zip, *manifest, project_root, entry); !added) return fail(added.error());
  // Finishing needs the open descriptor, so it comes before the close; the file is opened for
  // reading after both have succeeded.
  if (auto finished = zip.finish(); !finished) return fail("finish asset bundle zip", finished.error());
  if (auto closed = archive.close(); !closed) return fail("persist asset bundle zip", closed.error());
  // Opened before the temporary name goes: the open file outlives its name.
  auto file = http::open_file_body(archive.path().native(), kMaxEntryBytes);
  if (!file) return fail("open bundle " + shown(archive.path()));
  return EditorAssetBundle{std::move(*version), std::move(file)};
}

Result<fs::path> resolve_bundle_path(const fs::path& project_root, std::string_view rel) {
  // A test of the text alone: it does not look at the disk, so callers check for existence
  // themselves. An empty rel is accepted and yields the project root with a trailing slash.
  if (rel.starts_with('/') || has_parent_component(rel))
    return fail("bundle path must stay project-relative: " + std::string(rel));
  return join_text(project_root, rel);
}

Result<std::string> check_archive_path(std::string_view text) {
  if (trim(text).empty() || text.starts_with('/') || has_parent_component(text))
    return fail("invalid archive path: " + std::string(text));
  // Callers must use the returned text, not their input: "a//./b/" comes back as "a/b". A lone "."
  // passes the test above but fails in the join, as no component is left.
  return join_archive_components(fs::path(text));
}

Result<std::string> join_archive_components(const fs::path& path) {
  const std::string& text = path.native();
  std::string out;
  if (text.starts_with('/')) return fail("invalid archive path component in " + shown(path));
  for (std::size_t start = 0; start <= text.size();) {
    auto slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string_view name = std::string_view(text).substr(start, slash - start);
    // Moved on before the checks below, because a continue would otherwise look at the same piece
    // forever.
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    // Repeated here because walk_tree calls this function directly, without the test in
    // check_archive_path.
    if (name == "..") return fail("invalid archive path component in " + shown(path));
    if (!is_valid_utf8(name)) return fail("archive path is not UTF-8: " + shown(path));
    if (!out.empty()) out += '/';
    out += name;
  }
  if (out.empty()) return fail("archive path cannot be empty");
  return out;
}

bool is_bundle_path_included(const AssetBundleManifest& manifest, const fs::path& path) {
  // Every component is compared, the last one included, so a file named like an excluded directory
  // is left out too.
  for (const auto& component : path) {
    const std::string& name = component.native();
    if (name.empty() || name == "/" || name == "." || name == ".." || !is_valid_utf8(name)) continue;
    if (std::ranges::find(manifest.exclude_dirs, name) != manifest.exclude_dirs.end()) return false;
  }
  const std::string final_name = path.filename().native();
  auto dot = final_name.rfind('.');
  // No extension means included: "readme" has no dot, and the dot of ".gitignore" comes first.
  if (final_name.empty() || final_name == ".." || dot == std::string::npos || dot == 0) return true;
  const std::string extension = final_name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return true;
  // List entries need the leading dot and the exact case. "a.tar.gz" is tested as ".gz", so an
  // entry ".tar.gz" would not match it. walk_tree asks about directories too, so one named
  // "old.bak" is not entered when ".bak" is listed.
  return std::ranges::find(manifest.exclude_extensions, "." + extension) == manifest.exclude_extensions.end();
}

Result<void> add_bundle_file(ZipWriter& zip, const fs::path& path, std::string_view name) {
  // The whole file is held in memory until it has been added.
  auto bytes = read_file(path, kMaxEntryBytes);
  if (!bytes) return fail("read " + shown(path), bytes.error());
  return zip.add_file(name, *bytes);
}

Result<void> add_bundle_tree(ZipWriter& zip, const AssetBundleManifest& manifest, const fs::path& tree_root,
                             const fs::path& dir, std::string_view prefix) {
  // A fresh set for each call, so two tree entries may archive the same directory.
  std::set<std::pair<dev_t, ino_t>> ancestors;
  return walk_tree(zip, manifest, tree_root, dir, prefix, ancestors);
}

namespace {

// Whether any error in the chain says the version file is missing.
bool version_file_missing(const Error& error) {
  // The whole chain is searched, so context added around the message does not hide it.
  return std::ranges::any_of(error.chain(),
                             [](const std::string& m) { return m.find("version file not found") != std::string::npos; });
}

// The build's own outcome, kept apart from a failure of the task that ran it.
struct BundleOutcome {
  Result<EditorAssetBundle> bundle;
};

BundleOutcome build_outcome(fs::path project_root) { return {build_editor_asset_bundle(project_root)}; }

asio::awaitable<http::Response> serve_editor_version(fs::path project_root, http::Request) {
  auto version = read_editor_version(project_root);
  if (!version) {
    const unsigned status = version_file_missing(version.error()) ? 404 : 500;
    co_return http::json_error_response(status, "Failed to read editor asset version: " + version.error().message());
  }
  auto response = http::Response::text(200, std::move(*version), "text/plain; charset=utf-8");
  response.headers.add("Cache-Control", "no-cache, no-store, must-revalidate");
  co_return response;
}

asio::awaitable<http::Response> serve_editor_assets_bundle(fs::path project_root, http::Request) {
  // There are two layers of failure: the outer result says whether the task ran, the inner one
  // whether the build succeeded. Both must be tested before the bundle is used.
  auto outcome = co_await async::spawn_blocking(build_outcome, project_root);
  if (!outcome)
    co_return http::json_error_response(500, "Editor asset bundle task failed: " + outcome.error().message());
  if (!outcome->bundle)
    co_return http::json_error_response(500, "Failed to build editor asset bundle: " +
                                                 outcome->bundle.error().message());
  EditorAssetBundle& bundle = *outcome->bundle;
  const std::string disposition = "attachment; filename=\"editor_assets_" + bundle.version + ".zip\"";
  // The version comes from a file and is trimmed at its ends only, so a line break inside it could
  // reach the header; such a value gets an empty 500.
  if (!http::valid_header_value(disposition)) co_return http::Response::empty(500);
  http::Response response;
  response.headers.add("Content-Type", "application/zip");
  response.headers.add("Content-Disposition", disposition);
  response.headers.add("Cache-Control", "no-store");
  http::set_file_body(response, std::move(bundle.archive));
  co_return response;
}

}  // namespace

http::Router editor_asset_routes(fs::path project_root) {
  http::Router router;
  // Each handler captures its own copy of the root, because the router outlives this function's
  // parameter.
  router.get("/api/editor_version",
             [project_root](http::Request r) { return serve_editor_version(project_root, std::move(r)); });
  router.get("/api/editor_assets_bundle",
             [project_root](http::Request r) { return serve_editor_assets_bundle(project_root, std::move(r)); });
  return router;
}

}  // namespace zov::server
