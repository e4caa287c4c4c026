/*
 * Checks how a static file becomes a response: its type from the name, its headers in order with
 * caching turned off, and whether it may be compressed. Compression depends on a mark that
 * asset_response sets and that hand-built responses can leave out. The last test covers the
 * escaping of text placed inside a script.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "frontend/app_shell.hpp"
#include "frontend/asset_gzip.hpp"
#include "frontend/frontend_assets.hpp"

namespace zov::server {
namespace {

// Case is ignored and only the last extension counts. A leading dot alone starts no extension, so
// ".env" has none, while "..js" has ".js".
TEST(FrontendAssets, ContentTypeByExtension) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"app.JS", "application/javascript"},
      {"a.b.Css", "text/css"},
      {"x.webmanifest", "application/manifest+json"},
      {"noext", std::nullopt},
      {".env", std::nullopt},
      {"..js", "application/javascript"},
      {"name.", std::nullopt},
      {"a.\xff", std::nullopt},
      {"dir.css/file", std::nullopt},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(asset_content_type(name), type) << name;
}

TEST(FrontendAssets, AssetResponseHeadersInOrder) {
  const auto dir = std::filesystem::temp_directory_path() / ("zov-asset-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "site.css") << "body{}";
  auto file = http::open_file_body((dir / "site.css").native(), 1024);
  // The body is already open, so the directory can go before an assertion that might end the test
  // early.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(file);
  auto response = asset_response(file);
  std::vector<std::pair<std::string, std::string>> headers(response.headers.begin(), response.headers.end());
  ASSERT_GE(headers.size(), 4u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/css"}));
  EXPECT_EQ(headers[1].second, "no-cache, no-store, must-revalidate");
  EXPECT_EQ(headers[2].second, "no-cache");
  EXPECT_EQ(headers[3].second, "0");
  EXPECT_TRUE(has_asset_response(response));
  EXPECT_EQ(response.headers.get("Content-Length"), "6");
  // Compares addresses: the response carries the opened body itself.
  EXPECT_EQ(http::whole_file_body(response), file.get());
}

http::Response typed(unsigned status, std::optional<std::string> type, bool marked) {
  http::Response r;
  r.status = status;
  if (type) r.headers.add("Content-Type", *type);
  if (marked) mark_asset_response(r);
  return r;
}

// Only marked 200 responses with a listed type qualify. Types match with case, and parameters must
// follow at once: "application/json; charset=utf-8" passes, "application/json ; x" doesn't. A
// control byte rules out even a text type.
TEST(FrontendAssets, ShouldCompressAsset) {
  struct Case {
    unsigned status;
    std::optional<std::string> type;
    bool marked;
    bool expected;
  };
  const std::vector<Case> cases = {
      {200, "text/css", true, true},
      {200, "text/", true, true},
      {200, "text", true, false},
      {200, "text/x", true, true},
      {200, "Text/css", true, false},
      {200, "application/json", true, true},
      {200, "application/json; charset=utf-8", true, true},
      {200, "application/json ; x", true, false},
      {200, "application/wasm", true, true},
      {200, "application/manifest+json", true, true},
      {200, "image/svg+xml", true, true},
      {200, "image/png", true, false},
      {200, "text/plain\x01", true, false},
      {200, std::nullopt, true, false},
      {200, "text/css", false, false},
      {206, "text/css", true, false},
      {404, "text/html", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_compress_asset(typed(c.status, c.type, c.marked)), c.expected) << c.type.value_or("(none)");
}

// Escaping "<", ">" and "&" keeps "</script>" in the text from closing the script element. U+2028
// and U+2029 are escaped because older JavaScript treats them as line ends inside a string; other
// non-ASCII text and 0x7f pass unchanged.
TEST(AppShell, ScriptSafeJsonString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"code_zov", "\"code_zov\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f\x01\x1f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\""},
      {"</script><!--&", "\"\\u003c/script\\u003e\\u003c!--\\u0026\""},
      {"\u2028\u2029", "\"\\u2028\\u2029\""},
      {"é€😀\x7f", "\"é€😀\x7f\""},
      {"", "\"\""},
  };
  for (const auto& [id, literal] : cases) EXPECT_EQ(script_safe_json_string(id), literal) << id;
}

}  // namespace
}  // namespace zov::server
