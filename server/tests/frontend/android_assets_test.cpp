/*
 * Checks the path and manifest rules for bundled assets, then the resolving and normalizing of
 * user paths. Most tests run a table of inputs against exact text; results that can fail are
 * flattened to "ok:" or "err:" plus the value or message, so one table covers both. Manifest
 * errors are matched by a fragment instead. The normalizing tests also depend on the process's
 * current directory, and one of them changes it and has to put it back.
 */
#include <gtest/gtest.h>

#include "frontend/android_assets.hpp"
#include "core/zov_paths.hpp"
#include "zov/core/paths.hpp"

namespace zov::server {
namespace {

std::string outcome(const Result<std::string>& r) { return r ? "ok:" + *r : "err:" + r.error().message(); }

// Empty and "." components are dropped and the rest joined by single slashes, so "a//b/./c/" gives
// "a/b/c". Blank text, a leading slash and a ".." component are refused, while "a..b" is an
// ordinary name. Spaces count only in deciding whether the text is blank: " web " keeps its own.
// "." isn't blank but leaves no component, hence the second message. The byte 0xff shows up in the
// error as U+FFFD.
TEST(BundlePaths, CheckArchivePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a//b/./c/", "ok:a/b/c"},
      {"web", "ok:web"},
      {" web ", "ok: web "},
      {"", "err:invalid archive path: "},
      {"  ", "err:invalid archive path:   "},
      {"/abs", "err:invalid archive path: /abs"},
      {"a/../b", "err:invalid archive path: a/../b"},
      {"..", "err:invalid archive path: .."},
      {".", "err:archive path cannot be empty"},
      {"./", "err:archive path cannot be empty"},
      {"a/\xff", "err:archive path is not UTF-8: a/\xef\xbf\xbd"},
      {"a..b/c", "ok:a..b/c"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(check_archive_path(text)), expected) << text;
}

// The error quotes the whole input, not the component that was refused.
TEST(BundlePaths, JoinArchiveComponents) {
  EXPECT_EQ(outcome(join_archive_components("x/./y//z")), "ok:x/y/z");
  EXPECT_EQ(outcome(join_archive_components("/x")), "err:invalid archive path component in /x");
  EXPECT_EQ(outcome(join_archive_components("x/../y")), "err:invalid archive path component in x/../y");
}

// Unlike archive paths, the text isn't tidied: "./a" keeps its dot, and an empty path gives the
// root with a trailing slash. "a/.." is refused although it would end inside the root, because a
// ".." component is enough. An absolute path must be refused since appending one to a
// std::filesystem path replaces the base.
TEST(BundlePaths, ResolveBundlePath) {
  // Compares native text because path equality works by component and would miss a doubled slash.
  auto text = [](const Result<std::filesystem::path>& r) {
    return r ? "ok:" + r->native() : "err:" + r.error().message();
  };
  EXPECT_EQ(text(resolve_bundle_path("/p", "a/b")), "ok:/p/a/b");
  EXPECT_EQ(text(resolve_bundle_path("/p/", "./a")), "ok:/p/./a");
  EXPECT_EQ(text(resolve_bundle_path("/p", "")), "ok:/p/");
  EXPECT_EQ(text(resolve_bundle_path("/p", "../v")), "err:bundle path must stay project-relative: ../v");
  EXPECT_EQ(text(resolve_bundle_path("/p", "a/..")), "err:bundle path must stay project-relative: a/..");
  EXPECT_EQ(text(resolve_bundle_path("/p", "/etc")), "err:bundle path must stay project-relative: /etc");
}

// Both lists match with case, so ".MAP" and "Node_Modules" pass. A directory name has to equal a
// whole component but may stand anywhere in the path, even above /p. Only the last extension
// counts: "app.js.map" is dropped for ".map", while "/p/.map" is a name with no extension.
TEST(BundlePaths, Exclusion) {
  AssetBundleManifest manifest;
  manifest.exclude_dirs = {"node_modules"};
  // The lone "." matches names that end in a dot, such as "name.".
  manifest.exclude_extensions = {".map", "."};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/p/app.js", true},
      {"/p/app.js.map", false},
      {"/p/app.MAP", true},
      {"/p/.map", true},
      {"/p/name.", false},
      {"/p/node_modules/a.js", false},
      {"/node_modules/p/a.js", false},
      {"/p/Node_Modules/a.js", true},
      {"/p/node_modules_x/a.js", true},
  };
  for (const auto& [path, included] : cases) EXPECT_EQ(is_bundle_path_included(manifest, path), included) << path;
}

// Unknown keys ("extra", "other") and trailing spaces are accepted, an absent exclude_extensions
// is no error, and "required" is true unless given.
TEST(BundleManifest, Decoding) {
  auto decoded = decode_bundle_manifest(R"({"entries":[
      {"dest":"t","kind":"template","src":"s","replacements":{"b":"2","a":"1"},"extra":[1]},
      {"kind":"glob","src":"*.js","dest":"g","required":false},
      {"kind":"version","dest":"v"}],
    "version_file":"v.txt","other":{"x":1},"exclude_dirs":["d"]}  )");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->version_file, "v.txt");
  EXPECT_EQ(decoded->exclude_dirs, std::vector<std::string>{"d"});
  ASSERT_EQ(decoded->entries.size(), 3u);
  // std::get throws if an entry was decoded as another kind, so these lines also check the kind.
  const auto& tmpl = std::get<BundleTemplate>(decoded->entries[0]);
  // Written as b then a; iteration gives a first, so the order follows the keys and not the JSON.
  EXPECT_EQ(tmpl.replacements.begin()->first, "a");
  EXPECT_TRUE(tmpl.required);
  EXPECT_FALSE(std::get<BundleGlob>(decoded->entries[1]).required);
  EXPECT_EQ(std::get<BundleVersion>(decoded->entries[2]).dest, "v");
}

TEST(BundleManifest, DecodingErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "missing field `version_file`"},
      {R"([])", "invalid length 0, expected struct AssetBundleManifest with 4 elements"},
      {R"({"version_file":"a","version_file":"b"})", "duplicate field `version_file`"},
      {R"({"version_file":5})", "invalid type: integer `5`, expected a string"},
      {R"({"version_file":"v"} x)", "trailing characters"},
      {R"({"version_file":"v","entries":[{"src":"a","dest":"b"}]})", "missing field `kind`"},
      {R"({"version_file":"v","entries":[{"kind":"zip","src":"a","dest":"b"}]})", "unknown variant `zip`"},
      {R"({"version_file":"v","entries":[{"kind":1}]})", "expected variant identifier"},
      {R"({"version_file":"v","entries":[{"kind":"file","dest":"b"}]})", "missing field `src`"},
      {R"({"version_file":"v","entries":[{"kind":"file","src":"a","src":"c","dest":"b"}]})", "duplicate field `src`"},
      {R"({"version_file":"v","entries":[{"kind":"file","kind":"file","src":"a","dest":"b"}]})",
       "duplicate field `kind`"},
      {R"({"version_file":"v","entries":[{"kind":"tree","src":"a","dest":"b","required":"yes"}]})",
       "expected a boolean"},
      {R"({"version_file":"v","entries":["file"]})", "expected internally tagged enum AssetBundleEntry"},
  };
  for (const auto& [text, expected] : cases) {
    auto decoded = decode_bundle_manifest(text);
    // Must stop here on a success, since the next line reads the error.
    ASSERT_FALSE(decoded) << text;
    EXPECT_NE(decoded.error().message().find(expected), std::string::npos) << text << " -> " << decoded.error().message();
  }
}

// "~" means the base only when alone or before a slash; "~u" is a plain name. In "~//etc" what
// follows "~/" is "/etc", which is absolute and so replaces the base. Empty text gives the base
// with a trailing slash.
TEST(UserPaths, ResolveUserPath) {
  const std::filesystem::path base = "/home/u";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", "/home/u"},         {"~/src", "/home/u/src"}, {"~//etc", "/etc"},  {"~u", "/home/u/~u"},
      {"/tmp/x", "/tmp/x"},     {"notes", "/home/u/notes"}, {"", "/home/u/"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(resolve_user_path(text, base).native(), expected) << text;
  EXPECT_EQ(resolve_user_path("", "").native(), "");
  EXPECT_EQ(resolve_user_path("x", "/").native(), "/x");
}

// Works on the text, so the directories needn't exist. ".." at the root stays at the root:
// "/../../x" gives "/x".
TEST(UserPaths, NormalizeAbsolutePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/./b/../c", "/a/c"}, {"/a//b/", "/a/b"}, {"/..", "/"}, {"/../../x", "/x"}, {"/", "/"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(normalize_absolute_path(path).native(), expected) << path;
  auto cwd = std::filesystem::current_path();
  EXPECT_EQ(normalize_absolute_path("x/y"), cwd / "x" / "y");
}

// With no current directory to prepend, a relative path is normalized by itself and stays
// relative.
TEST(UserPaths, NormalizeWithoutACurrentDirectory) {
  auto saved = std::filesystem::current_path();
  auto gone = std::filesystem::temp_directory_path() / ("zov-gone-" + std::to_string(::getpid()));
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  // Linux lets a process remove the directory it stands in; asking for the current path then
  // fails.
  std::filesystem::remove(gone);
  const auto x = normalize_absolute_path("./x").native();
  const auto plain = normalize_absolute_path("x").native();
  // ".." cancels "x" and nothing is left; the result is "/", not empty text.
  const auto up = normalize_absolute_path("x/..").native();
  // Go back before checking anything, or later tests in this process would start in the removed
  // directory.
  std::filesystem::current_path(saved);
  EXPECT_EQ(x, "x");
  EXPECT_EQ(plain, "x");
  EXPECT_EQ(up, "/");
}

// A stray byte becomes one U+FFFD, and so does a three-byte sequence cut after two bytes. The
// literals are split before "b" because \xff would otherwise take it as another hex digit.
TEST(UserPaths, LossyString) {
  EXPECT_EQ(path_to_lossy_string(std::string("a\xff" "b")), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(path_to_lossy_string(std::string("a\xe2\x82")), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace zov::server
