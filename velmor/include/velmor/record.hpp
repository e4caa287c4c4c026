#pragma once
// Shell records: the in-memory record of one shell and its meta.json file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zov/core/env.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::velmor {

enum class VelmorNativeShellStatus { running, exited };
enum class PtyMode { raw, interactive };
enum class OutputStream { stdout_stream, stderr_stream };

std::string_view status_name(VelmorNativeShellStatus status);
std::string_view pty_mode_name(PtyMode mode);
// "stdout" / "stderr"
std::string_view stream_name(OutputStream stream);
// "Stdout" / "Stderr", as streams print in messages
std::string_view stream_title(OutputStream stream);

struct VelmorNativeShellCapabilities {
  bool stdin_write = false;
  bool stdin_eof = false;
  bool stdout_log = false;
  bool stderr_log = false;
  bool stdout_subscribe = false;
  bool stderr_subscribe = false;
  bool output_read = false;
  bool terminate = false;
  bool resize = false;
  friend bool operator==(const VelmorNativeShellCapabilities&, const VelmorNativeShellCapabilities&) = default;
};

// Members in their record order.
OrderedJson capabilities_json(const VelmorNativeShellCapabilities& capabilities);

struct NativeShellRecord {
  std::string id;
  std::string spec_id;
  std::string backend;  // "pty", "pipe" or "proc"
  std::vector<std::string> command;
  std::optional<std::string> cwd;
  std::uint32_t pid = 0;
  VelmorNativeShellStatus status = VelmorNativeShellStatus::running;
  std::optional<std::int32_t> exit_code;
  // The signal that ended the process, when the reactor saw it end; kept in memory only.
  std::optional<std::int32_t> exit_signal;
  std::string label;
  std::vector<std::string> subgroups;
  std::filesystem::path record_path;
  std::filesystem::path stdout_log;
  std::filesystem::path stderr_log;
  std::optional<std::filesystem::path> io_metadata_log;
  std::optional<PtyMode> pty_mode;
  bool autostart = true;
  Json ui = Json::object();  // objects keep their members in name order
  Json debug = Json::object();
  Json log_codecs = Json::object();
  EnvMap env;  // the child's velmor and request variables; never written to disk
  std::vector<std::string> env_keys;
  EnvMap env_overrides;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::string> runtime_id;
  std::optional<std::string> app_id;
  std::optional<std::string> parent_shell_id;
  bool is_app_worker = false;
  VelmorNativeShellCapabilities capabilities;
  bool adopted = false;
  // The child's start time (/proc/<pid>/stat field 22), so that a reused pid is never taken for it.
  std::optional<std::uint64_t> pid_start_time;
};

// The pretty JSON text of meta.json (two-space indent, members in their fixed order).
std::string render_persisted_record(const NativeShellRecord& record);

// Replaces the file through "<name>.record.json.tmp" beside it and a rename.
Result<void> write_shell_record(const NativeShellRecord& record, const std::filesystem::path& path);

// The decoded meta.json, members as stored (absent optional members are empty).
struct PersistedNativeShellRecord {
  std::string id;
  std::optional<std::string> spec_id;
  std::optional<std::string> backend;
  std::vector<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::uint32_t> pid;
  std::optional<VelmorNativeShellStatus> status;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> label;
  std::vector<std::string> subgroups;
  std::optional<std::string> record_path;
  std::optional<std::string> stdout_log;
  std::optional<std::string> stderr_log;
  std::optional<std::string> io_metadata_log;
  std::optional<PtyMode> pty_mode;
  bool autostart = true;
  Json ui = Json::object();
  Json debug = Json::object();
  Json log_codecs = Json::object();
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<double> created_at;
  std::optional<double> updated_at;
  std::optional<std::string> run_id;
  std::optional<std::uint32_t> launcher_pid;
  std::vector<std::string> env_keys;
  Json env_overrides = Json::object();
  bool uses_pty = false;
  bool uses_pipes = false;
  bool uses_dtach = false;
  std::optional<std::string> runtime_id;
  std::optional<std::string> signature;
  std::optional<std::string> app_id;
  std::optional<std::string> parent_shell_id;
  bool is_app_worker = false;
  VelmorNativeShellCapabilities capabilities;
  std::optional<std::uint64_t> pid_start_time;
};

Result<PersistedNativeShellRecord> parse_persisted_record(std::string_view bytes);

// Reads and normalises one record; its status is recomputed from the recorded process.
Result<NativeShellRecord> load_shell_record(const std::filesystem::path& path);

// Every readable record of the folder, sorted by id; unreadable ones are reported on stderr and skipped.
// A temporary record file whose launcher is gone (shell_launcher_may_run) is removed on the way.
Result<std::vector<NativeShellRecord>> scan_metadata_dir(const std::filesystem::path& metadata_dir);

// The shell's log files as its record names them, with their reset markers.
std::vector<std::filesystem::path> shell_log_files(const NativeShellRecord& record);

std::optional<std::string> shell_app_id(std::string_view label, const std::vector<std::string>& subgroups);
bool is_app_worker_shell(std::string_view label, const std::vector<std::string>& subgroups);

}  // namespace zov::velmor
