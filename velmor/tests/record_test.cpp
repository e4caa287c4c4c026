// Shell records: meta.json text, decoding, normalisation, scanning and listing.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support.hpp"
#include "velmor/process.hpp"
#include "velmor/record.hpp"

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::uint64_t own_start_time() { return read_proc_stat(::getpid())->start_time; }

NativeShellRecord sample_record(const fs::path& root) {
  NativeShellRecord r;
  r.id = "vlm_1_2_3_4";
  r.spec_id = "spec \"quoted\"";
  r.backend = "pipe";
  r.command = {"sh", "-c", "echo ünïcødé\t\x01"};
  r.cwd = "/tmp";
  r.pid = 4242;
  r.status = VelmorNativeShellStatus::exited;
  r.exit_code = -15;
  r.label = "app-worker:demo";
  r.subgroups = {"demo", "app-worker"};
  r.record_path = root / "meta" / r.id / "meta.json";
  r.stdout_log = root / "logs" / (r.id + ".stdout.log");
  r.stderr_log = root / "logs" / (r.id + ".stderr.log");
  r.io_metadata_log = root / "logs" / (r.id + ".io_metadata.jsonl");
  r.ui = Json::parse(R"({"title": "Ω", "nested": {"b": [1, 2.5, null, true], "a": {}}, "empty": []})");
  r.log_codecs = Json{{"stdout", "json"}};
  r.env = {{"FRAMEWORK_SHELLS_RUN_ID", "run-7"}, {"X", "1"}};
  r.env_keys = {"FRAMEWORK_SHELLS_RUN_ID", "X"};
  r.env_overrides = {{"X", "1"}, {"B\u00e9", "\n"}};
  r.created_at_ms = 1700000000123;
  r.updated_at_ms = 1700000000999;
  r.runtime_id = "abcdef0123456789";
  r.app_id = "demo";
  r.is_app_worker = true;
  r.capabilities.stdout_log = true;
  r.capabilities.terminate = true;
  r.pid_start_time = 12345;
  return r;
}

TEST(ShellRecord, MetaJsonMatchesPythonsRendering) {
  TempDir tmp;
  const auto record = sample_record(tmp.path());
  ASSERT_TRUE(write_shell_record(record, record.record_path));
  const std::string text = test::read_text(record.record_path);
  EXPECT_FALSE(fs::exists(record.record_path.parent_path() / "meta.record.json.tmp"));
  const std::string python = test::run_capture(
      "/usr/bin/python3 -c 'import json,sys,collections; "
      "d=json.load(open(sys.argv[1], encoding=\"utf-8\"), object_pairs_hook=collections.OrderedDict); "
      "sys.stdout.buffer.write(json.dumps(d, indent=2, ensure_ascii=False).encode())' " +
      record.record_path.string());
  EXPECT_EQ(text, python);
  EXPECT_NE(text.find("\"created_at\": 1700000000.123"), std::string::npos);
  EXPECT_NE(text.find("\"launcher_pid\": " + std::to_string(::getpid())), std::string::npos);
  EXPECT_NE(text.find("\"run_id\": \"run-7\""), std::string::npos);
  EXPECT_EQ(text.find("test-secret"), std::string::npos);

  auto loaded = load_shell_record(record.record_path);
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(loaded->id, record.id);
  EXPECT_EQ(loaded->command, record.command);
  EXPECT_EQ(loaded->ui, record.ui);
  EXPECT_EQ(loaded->exit_code, -15);
  EXPECT_EQ(loaded->env_overrides, record.env_overrides);
  EXPECT_TRUE(loaded->adopted);
  EXPECT_FALSE(loaded->capabilities.terminate);
  EXPECT_TRUE(loaded->capabilities.stdout_log);
}

TEST(ShellRecord, DecodingTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {" \n\t ", "empty persisted shell record"},
      {R"({"id":"a"} trailing text)", ""},
      {R"({"spec_id":"a"})", "failed to parse persisted shell record"},
      {R"({"id":"a","unknown":[1,{"x":2}]})", ""},
      {R"({"id":"a","autostart":true,"autostart":false})", "failed to parse persisted shell record"},
      {R"({"id":"a","autostart":null})", "failed to parse persisted shell record"},
      {R"({"id":"a","command":null})", "failed to parse persisted shell record"},
      {R"({"id":"a","spec_id":null})", ""},
      {R"({"id":"a","pid":-1})", "failed to parse persisted shell record"},
      {R"({"id":"a","pid":4294967296})", "failed to parse persisted shell record"},
      {R"({"id":"a","pid":4294967295})", ""},
      {R"({"id":"a","exit_code":2147483648})", "failed to parse persisted shell record"},
      {R"({"id":"a","exit_code":-2147483648})", ""},
      {R"({"id":"a","status":{"exited":null}})", ""},
      {R"({"id":"a","status":"stopped"})", "failed to parse persisted shell record"},
      {R"({"id":"a","pty_mode":"raw","capabilities":{"resize":true,"other":1}})", ""},
      {R"({"id":"a","capabilities":{"resize":true,"resize":false}})", "failed to parse persisted shell record"},
      {R"({"id":"a","created_at_ms":1.5})", "failed to parse persisted shell record"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_persisted_record(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error().report();
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message(), c.error) << c.text;
    }
  }
}

// An enumeration of the wrong JSON type names what it expected as a variant identifier.
TEST(ShellRecord, AnEnumerationOfTheWrongTypeExpectsAVariantIdentifier) {
  for (const std::string text : {R"({"id":"a","status":5})", R"({"id":"a","status":["running"]})",
                                 R"({"id":"a","pty_mode":true})"}) {
    auto parsed = parse_persisted_record(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().report().find(", expected variant identifier"), std::string::npos)
        << text << ": " << parsed.error().report();
  }
}

TEST(ShellRecord, LoadingNormalises) {
  TempDir tmp;
  const fs::path path = tmp.path() / "r" / "meta" / "s1" / "meta.json";
  const std::string own_pid = std::to_string(::getpid());
  const std::string own_start = std::to_string(own_start_time());
  struct Case {
    std::string text;
    std::function<void(const NativeShellRecord&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"id":"s1","created_at_ms":0,"created_at":0.25,"updated_at":-1})",
       [](const auto& r) {
         EXPECT_EQ(r.created_at_ms, 250u);
         EXPECT_EQ(r.updated_at_ms, 0u);
       }},
      {R"({"id":"s1","uses_pty":true,"uses_pipes":true})", [](const auto& r) { EXPECT_EQ(r.backend, "pipe"); }},
      {R"({"id":"s1","uses_pty":true})", [](const auto& r) { EXPECT_EQ(r.backend, "pty"); }},
      {R"({"id":"s1","label":"app-worker: code "})",
       [](const auto& r) {
         EXPECT_EQ(r.app_id, "code");
         EXPECT_TRUE(r.is_app_worker);
       }},
      {R"({"id":"s1","label":"app-worker:","subgroups":["x"]})", [](const auto& r) { EXPECT_EQ(r.app_id, "x"); }},
      {R"({"id":"s1","subgroups":["x"," app-worker "]})", [](const auto& r) { EXPECT_TRUE(r.is_app_worker); }},
      {R"({"id":"s1","env_overrides":{"A":1,"B":true,"C":null,"D":[1]}})",
       [](const auto& r) { EXPECT_EQ(r.env_overrides, (EnvMap{{"A", "1"}, {"B", "true"}, {"C", ""}})); }},
      {R"({"id":"s1"})",
       [&](const auto& r) {
         EXPECT_EQ(r.stdout_log, tmp.path() / "r" / "logs" / "s1.stdout.log");
         EXPECT_EQ(r.stderr_log, tmp.path() / "r" / "logs" / "s1.stderr.log");
         EXPECT_EQ(r.spec_id, "s1");
         EXPECT_EQ(r.label, "s1");
         EXPECT_EQ(r.record_path, path);
         EXPECT_TRUE(r.autostart);
         EXPECT_EQ(r.status, VelmorNativeShellStatus::exited);
       }},
      {R"({"id":"s1","status":"running","pid":0})",
       [](const auto& r) { EXPECT_EQ(r.status, VelmorNativeShellStatus::exited); }},
      {R"({"id":"s1","status":"running","pid":)" + own_pid + R"(,"pid_start_time":)" + own_start + "}",
       [](const auto& r) { EXPECT_EQ(r.status, VelmorNativeShellStatus::running); }},
      // The pid now belongs to another process (another start time): the shell is gone.
      {R"({"id":"s1","status":"running","pid":)" + own_pid + R"(,"pid_start_time":1})",
       [](const auto& r) { EXPECT_EQ(r.status, VelmorNativeShellStatus::exited); }},
      {R"({"id":"s1","pid":)" + own_pid + R"(,"pid_start_time":)" + own_start + "}",
       [](const auto& r) { EXPECT_EQ(r.status, VelmorNativeShellStatus::exited); }},
  };
  for (const auto& c : cases) {
    write_text(path, c.text);
    auto loaded = load_shell_record(path);
    ASSERT_TRUE(loaded) << c.text << ": " << loaded.error().report();
    c.check(*loaded);
  }
}

TEST(ShellRecord, ScanSkipsWhatIsNotARecord) {
  TempDir tmp;
  const fs::path meta = tmp.path() / "meta";
  write_text(meta / "b" / "meta.json", R"({"id":"b"})");
  write_text(meta / "a" / "meta.json", R"({"id":"a"})");
  write_text(meta / "plain-file", "x");
  fs::create_directories(meta / "empty-folder");
  write_text(meta / "broken" / "meta.json", "{");
  auto scanned = scan_metadata_dir(meta);
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 2u);
  EXPECT_EQ((*scanned)[0].id, "a");
  EXPECT_EQ((*scanned)[1].id, "b");
  auto missing = scan_metadata_dir(tmp.path() / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

// A pid that named a process of this test a moment ago and names none now.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::string shell_id_of(pid_t launcher, std::uint64_t made_ms, int sequence) {
  return "vlm_" + std::to_string(made_ms) + "_" + std::to_string(launcher) + "_" + std::to_string(sequence) + "_1";
}

TEST(ShellRecord, ALauncherIsKnownByItsPidAndTheTimeTheIdWasMade) {
  const std::uint64_t now = unix_millis();
  EXPECT_TRUE(shell_launcher_may_run(shell_id_of(::getpid(), now, 1)));
  // This process started after 1970: a shell id made then is another process's.
  EXPECT_FALSE(shell_launcher_may_run(shell_id_of(::getpid(), 5000, 1)));
  EXPECT_FALSE(shell_launcher_may_run(shell_id_of(ended_pid(), now, 1)));
  for (const char* other : {"shell-1", "vlm_x_1_1_1", "vlm_1_2_3", "vlm_1_2_3_4_5", ""})
    EXPECT_TRUE(shell_launcher_may_run(other)) << other;
}

TEST(ShellRecord, ScanRemovesTemporaryRecordsTheirWriterLeft) {
  TempDir tmp;
  const fs::path meta = tmp.path() / "meta";
  const std::uint64_t now = unix_millis();
  const pid_t gone = ended_pid();
  const std::string never = shell_id_of(gone, now, 1);
  const std::string rewritten = shell_id_of(gone, now, 2);
  const std::string at_work = shell_id_of(::getpid(), now, 3);
  write_text(meta / never / "meta.record.json.tmp", "");
  write_text(meta / rewritten / "meta.json", R"({"id":")" + rewritten + R"("})");
  write_text(meta / rewritten / "meta.record.json.tmp", R"({"id":")");
  write_text(meta / at_work / "meta.record.json.tmp", "");
  write_text(meta / "foreign" / "meta.record.json.tmp", "");
  const std::string empty = shell_id_of(gone, now, 4);
  fs::create_directories(meta / empty);
  auto scanned = scan_metadata_dir(meta);
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 1u);
  EXPECT_EQ((*scanned)[0].id, rewritten);
  EXPECT_FALSE(fs::exists(meta / never));
  EXPECT_FALSE(fs::exists(meta / empty));
  EXPECT_FALSE(fs::exists(meta / rewritten / "meta.record.json.tmp"));
  // A writer that may still be at work, or one that cannot be told, keeps its file.
  EXPECT_TRUE(fs::exists(meta / at_work / "meta.record.json.tmp"));
  EXPECT_TRUE(fs::exists(meta / "foreign" / "meta.record.json.tmp"));
}

TEST(ShellRecord, ListingCapsExitedShells) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  const auto meta = manager.config.metadata_dir;
  for (int i = 0; i < 60; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%02d", i);
    write_text(meta / id / "meta.json",
               R"({"id":")" + std::string(id) + R"(","status":"exited","updated_at_ms":)" + std::to_string(i) + "}");
  }
  for (const auto* id : {"r1", "r2", "r3"})
    write_text(meta / id / "meta.json", R"({"id":")" + std::string(id) + R"(","status":"running","pid":)" +
                                            std::to_string(::getpid()) + R"(,"pid_start_time":)" +
                                            std::to_string(own_start_time()) + "}");
  auto listed = list_shells(manager);
  ASSERT_TRUE(listed) << listed.error().report();
  ASSERT_EQ(listed->size(), 53u);
  EXPECT_EQ(listed->front().id, "e10");  // e00..e09 are the oldest exited ones
  EXPECT_EQ(listed->back().id, "r3");
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(), [](auto& a, auto& b) { return a.id < b.id; }));

  auto escaped = get_shell_record(manager, "../meta/e01");
  ASSERT_TRUE(escaped);
  EXPECT_FALSE(*escaped);
  auto found = get_shell_record(manager, "e01");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->updated_at_ms, 1u);
}

}  // namespace
}  // namespace zov::velmor
