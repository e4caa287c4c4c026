#include <gtest/gtest.h>

#include "velmor/host_records.hpp"

namespace zov::velmor {
namespace {

std::vector<std::string> keys(const OrderedJson& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

TEST(HostRecords, PayloadHasEveryMemberInOrderWithNullsForAbsentValues) {
  NativeShellRecord entry;
  entry.id = "s1";
  entry.spec_id = "spec";
  entry.backend = "pipe";
  entry.command = {"sh", "-c", "true"};
  entry.label = "label";
  entry.created_at_ms = 1700000000123;
  entry.updated_at_ms = 1700000000500;
  const OrderedJson payload = shell_payload_from_entry(entry);
  const std::vector<std::string> expected = {
      "id", "spec_id", "backend", "command", "cwd", "pid", "status", "exit_code", "label", "subgroups",
      "record_path", "stdout_log", "stderr_log", "io_metadata_log", "pty_mode", "autostart", "ui", "debug",
      "log_codecs", "runtime_id", "app_id", "parent_shell_id", "is_app_worker", "capabilities", "adopted",
      "created_at", "updated_at", "created_at_ms", "updated_at_ms", "env_keys", "env_overrides"};
  EXPECT_EQ(keys(payload), expected);
  for (const char* name : {"cwd", "pid", "exit_code", "io_metadata_log", "pty_mode", "runtime_id", "app_id",
                           "parent_shell_id"})
    EXPECT_TRUE(payload[name].is_null()) << name;
  EXPECT_DOUBLE_EQ(payload["created_at"].get<double>(), 1700000000.123);
  EXPECT_EQ(payload["created_at_ms"], 1700000000123u);
  EXPECT_EQ(payload["status"], "running");
}

TEST(HostRecords, InvalidPathBytesBecomeReplacementCharacters) {
  NativeShellRecord entry;
  entry.stdout_log = std::filesystem::path(std::string("/tmp/log\xff.txt"));
  const OrderedJson payload = shell_payload_from_entry(entry);
  EXPECT_EQ(payload["stdout_log"], "/tmp/log\xEF\xBF\xBD.txt");
}

TEST(HostRecords, SecretsAndTokenLikeValuesAreBlankedInThePayload) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  NativeShellRecord entry;
  entry.env_overrides = {{"FRAMEWORK_SHELLS_SECRET", "hush"}, {"api_key", "k"}, {"A", "1"},
                         {"CALLBACK", "http://127.0.0.1/?t=" + hex}, {"SHA", "0123456789abcdef0123456789abcde"}};
  entry.env_keys = {"A", "FRAMEWORK_SHELLS_SECRET"};
  entry.command = {"curl", "-H", "Authorization: Bearer " + hex, "--token=app-worker:code_zov." + hex,
                   "/tmp/zov-e2e-x1/project/src/main.py", "vlm_1700000000123_4567_1_1"};
  const OrderedJson payload = shell_payload_from_entry(entry);
  EXPECT_EQ(payload["env_overrides"], OrderedJson({{"A", "1"},
                                                   {"CALLBACK", "http://127.0.0.1/?t=***"},
                                                   {"FRAMEWORK_SHELLS_SECRET", "***"},
                                                   {"SHA", "0123456789abcdef0123456789abcde"},
                                                   {"api_key", "***"}}));
  EXPECT_EQ(payload["command"], OrderedJson({"curl", "-H", "Authorization: Bearer ***", "--token=app-worker:code_zov.***",
                                             "/tmp/zov-e2e-x1/project/src/main.py", "vlm_1700000000123_4567_1_1"}));
  EXPECT_EQ(payload.dump().find("hush"), std::string::npos);
}

TEST(HostRecords, Envelopes) {
  OrderedJson data = OrderedJson::object();
  data["b"] = 1;
  data["a"] = 2;
  auto ok = host_data_response(data);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"ok":true,"data":{"b":1,"a":2}})");
  EXPECT_EQ(ok.headers.get("content-type"), "application/json");
  auto error = host_error_response(HostFailure{"Shell not found", 404});
  EXPECT_EQ(error.status, 404u);
  EXPECT_EQ(error.body, R"({"ok":false,"error":"Shell not found"})");
  auto conflict = conflict_from_error(Error("stale generation"));
  EXPECT_EQ(conflict.status, 409u);
  EXPECT_EQ(internal_from_error(Error("boom")).status, 500u);
}

TEST(HostRecords, NoCacheResponse) {
  auto response = host_no_cache_response("text/html; charset=utf-8", "<p>");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(response.headers.get("Pragma"), "no-cache");
  EXPECT_EQ(response.headers.get("Expires"), "0");
  EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST(HostRecords, JsonRpcErrorReply) {
  EXPECT_EQ(json_rpc_error_reply(std::nullopt, -32004, "Shell not found", "not_found").dump(),
            R"({"error":{"code":-32004,"data":{"error_code":"not_found"},"message":"Shell not found"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(json_rpc_error_reply("7", -32602, "bad", "invalid_params", "s1")["error"]["data"],
            Json({{"error_code", "invalid_params"}, {"shell_id", "s1"}}));
  EXPECT_EQ(json_rpc_error_reply("7", 1, "m", "c")["id"], "7");
}

}  // namespace
}  // namespace zov::velmor
