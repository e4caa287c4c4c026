#include "request_types/fs_records.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

namespace zov::server::records {
namespace {

using namespace testing;

template <class R>
std::string read(std::string_view method, std::optional<std::string_view> params, const EnvelopeContext& envelope = {}) {
  auto request = read_fs_request<R>(method, params ? std::optional<Json>(json(*params)) : std::nullopt, envelope);
  return request ? "ok " + to_compact(show(*request)) : request.error().code + " " + request.error().message;
}

TEST(FsRecords, ListDirectory) {
  const std::string none = R"({"hidden":false,"path":null,"projectGeneration":null,"resolveSymlinks":false,"root":null})";
  const std::vector<Row> rows = {
      {"{}", "ok " + none},
      {R"({"path":"src","extra":[1]})",
       R"(ok {"hidden":false,"path":"src","projectGeneration":null,"resolveSymlinks":false,"root":null})"},
      {R"({"hidden":"yes"})", R"(ok {"hidden":true,"path":null,"projectGeneration":null,"resolveSymlinks":false,"root":null})"},
      {R"({"hidden":" TRUE "})",
       R"(ok {"hidden":true,"path":null,"projectGeneration":null,"resolveSymlinks":false,"root":null})"},
      {R"({"hidden":1,"resolveSymlinks":"no"})",
       R"(ok {"hidden":true,"path":null,"projectGeneration":null,"resolveSymlinks":false,"root":null})"},
      {R"({"hidden":null})", "ok " + none},
      {R"({"hidden":{}})", "protocol.invalidParams invalid fs.listDirectory params: invalid boolean value: {}"},
      {R"({"projectGeneration":-1})",
       "protocol.invalidParams invalid fs.listDirectory params: invalid value: integer `-1`, expected u64"},
      {R"([null,null,null])", "ok " + none},
      {R"([null,null])",
       "protocol.invalidParams invalid fs.listDirectory params: invalid length 2, expected struct "
       "FsListDirectoryRequest with 5 elements"},
      {"null", "protocol.invalidParams invalid fs.listDirectory params: invalid type: null, expected struct "
               "FsListDirectoryRequest"},
  };
  for (const auto& row : rows) EXPECT_EQ(read<FsListDirectoryRequest>("fs.listDirectory", row.input), row.expected) << row.input;
  EXPECT_EQ(read<FsListDirectoryRequest>("fs.listDirectory", std::nullopt, {"/w", 7, std::nullopt}),
            R"(ok {"hidden":false,"path":null,"projectGeneration":7,"resolveSymlinks":false,"root":"/w"})");
  EXPECT_EQ(read<FsListDirectoryRequest>("fs.listDirectory", R"({"root":" ","projectGeneration":null})", {"/w", 7, std::nullopt}),
            R"(ok {"hidden":false,"path":null,"projectGeneration":7,"resolveSymlinks":false,"root":" "})");
  EXPECT_EQ(shown<FsListDirectoryRequest>(from_text<FsListDirectoryRequest>(R"({"path":"a","path":"b"})")),
            "duplicate field `path` at line 1 column 18");
}

TEST(FsRecords, ListDirectoriesAndMutation) {
  const std::vector<Row> lists = {
      {R"({"paths":null})",
       "protocol.invalidParams invalid fs.listDirectories params: invalid type: null, expected a sequence"},
      {R"({"paths":["a",1]})",
       "protocol.invalidParams invalid fs.listDirectories params: invalid type: integer `1`, expected a string"},
      {R"(["/r"])", "protocol.invalidParams invalid fs.listDirectories params: invalid length 2, expected struct "
                    "FsListDirectoriesRequest with 5 elements"},
      {R"(["/r",["a"],3])",
       R"(ok {"hidden":false,"paths":["a"],"projectGeneration":3,"resolveSymlinks":false,"root":"/r"})"},
  };
  for (const auto& row : lists) {
    EXPECT_EQ(read<FsListDirectoriesRequest>("fs.listDirectories", row.input), row.expected) << row.input;
  }
  EXPECT_EQ(read<FsMutationRequest>("fs.copy", "[]"),
            "protocol.invalidParams invalid fs.copy params: invalid length 0, expected struct FsMutationRequest with 14 "
            "elements");
  auto mutation = from_value<FsMutationRequest>(json(R"({"source":"a","sourcePath":"b","path":"c","destRel":"d",
      "newName":"n","name":"m","parentRel":null})"));
  ASSERT_TRUE(mutation);
  EXPECT_EQ(mutation->source_text(), "a");
  EXPECT_EQ(mutation->destination_text(), "d");
  EXPECT_EQ(mutation->new_name_text(), "n");
  EXPECT_EQ(mutation->parent_text(), "c");
  mutation = from_value<FsMutationRequest>(json(R"({"path":"c","destination":" ","destPath":"x"})"));
  EXPECT_EQ(mutation->source_text(), "c");
  EXPECT_EQ(mutation->destination_text(), " ");

}

// The start handler's steps around the service's own checks (an active scan of that
// id, the admission limit), which come before the length of `root` and `path`.
std::string usage_start(std::optional<std::string_view> params, bool scan_exists, bool busy,
                        std::optional<std::string> workspace_root = "/w") {
  auto request = read_directory_usage(params ? std::optional<Json>(json(*params)) : std::nullopt);
  if (!request) return request.error().code + " " + request.error().message;
  if (scan_exists) return "fs.scanExists";
  if (busy) return "fs.busy";
  if (auto checked = check_usage_start(*request, {workspace_root, 1, std::nullopt}); !checked) {
    return checked.error().code + " " + checked.error().message;
  }
  return "ok " + to_compact(show(*request));
}

TEST(FsRecords, DirectoryUsageParams) {
  const std::string long_path = R"({"scanId":"s","path":")" + std::string(65537, 'p') + "\"}";
  const std::string longest_root = R"({"scanId":"s","root":")" + std::string(65536, 'r') + "\"}";
  struct UsageRow {
    std::optional<std::string> params;
    bool scan_exists;
    bool busy;
    std::string expected;
  };
  const std::vector<UsageRow> rows = {
      {std::nullopt, false, false, "protocol.invalidParams Expected scanId, root and path"},
      {R"({"scanId":5})", false, false, "protocol.invalidParams Expected scanId, root and path"},
      {R"(["s"])", false, false, "protocol.invalidParams Expected scanId, root and path"},
      {R"({"scanId":""})", false, false, "protocol.invalidParams scanId must contain 1..128 bytes"},
      {R"({"scanId":")" + std::string(129, 's') + "\"}", false, false,
       "protocol.invalidParams scanId must contain 1..128 bytes"},
      {R"({"scanId":"","path":")" + std::string(65537, 'p') + "\"}", false, false,
       "protocol.invalidParams scanId must contain 1..128 bytes"},
      {R"({"scanId":"s"})", false, false, R"(ok {"path":null,"root":"/w","scanId":"s"})"},
      {R"({"scanId":"s","root":"/r"})", false, false, R"(ok {"path":null,"root":"/r","scanId":"s"})"},
      {R"(["s",null,"p"])", false, false, R"(ok {"path":"p","root":"/w","scanId":"s"})"},
      {long_path, false, false, "protocol.invalidParams Directory usage path is too long"},
      {long_path, true, false, "fs.scanExists"},
      {long_path, false, true, "fs.busy"},
      {longest_root, false, false, "ok"},
  };
  for (const auto& row : rows) {
    const std::string got = usage_start(row.params, row.scan_exists, row.busy);
    EXPECT_EQ(row.expected == "ok" ? got.substr(0, 2) : got, row.expected) << row.params.value_or("(none)").substr(0, 40);
  }
  EXPECT_EQ(usage_start(R"({"scanId":")" + std::string(128, 's') + "\"}", false, false).substr(0, 2), "ok");
  EXPECT_EQ(usage_start(R"({"scanId":"s"})", false, false, std::string(65537, 'w')),
            "protocol.invalidParams Directory usage path is too long");
  EXPECT_EQ(usage_start(R"({"scanId":"s"})", false, false, std::nullopt), R"(ok {"path":null,"root":null,"scanId":"s"})");

  // Cancelling reads neither `root` nor `path`.
  auto cancel = read_directory_usage(json(long_path));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->root, std::nullopt);
  EXPECT_EQ(cancel->path->size(), 65537u);
}

TEST(FsRecords, BrowseQuery) {
  const std::vector<Row> rows = {
      {"", R"(ok {"hidden":false,"path":"~","resolve_symlinks":false,"root":"home","sudo":false})"},
      {"sudo=1&root=SYSTEM&path=%2Fetc&hidden=on&resolve_symlinks=yes&x=2",
       R"(ok {"hidden":true,"path":"/etc","resolve_symlinks":true,"root":"SYSTEM","sudo":true})"},
      {"hidden=&sudo=no", R"(ok {"hidden":false,"path":"~","resolve_symlinks":false,"root":"home","sudo":false})"},
      {"path=a&path=b", "duplicate field `path`"},
  };
  for (const auto& row : rows) EXPECT_EQ(shown<BrowseQuery>(from_query<BrowseQuery>(row.input)), row.expected) << row.input;
}

}  // namespace
}  // namespace zov::server::records
