// Spawning the app's shells from shellspec files, with the output-marker readiness wait.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <filesystem>
#include <cmath>
#include <memory>
#include <thread>

#include "code_zov/debug_text.hpp"
#include "code_zov/shells/native_shell_manager.hpp"
#include "velmor/output.hpp"
#include "velmor/shellspec.hpp"
#include "velmor/shellspec_spawn.hpp"
#include "velmor/terminate.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/utf8.hpp"

namespace zov::worker {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kWindowBytes = 32'768;
constexpr std::size_t kMaxPatternBytes = 4096;
constexpr double kMaxReadinessSeconds = 120.0;
constexpr std::size_t kShellspecFileLimit = 16 << 20;

// A readiness pattern, matched against raw output bytes (which need not be UTF-8).
class MarkerPattern {
 public:
  static Result<MarkerPattern> compile(const std::string& text) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = ::pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                           PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
    if (compiled == nullptr) {
      PCRE2_UCHAR message[256];
      ::pcre2_get_error_message(code, message, sizeof message);
      return fail("regex parse error at offset " + std::to_string(offset) + ": " +
                  reinterpret_cast<const char*>(message));
    }
    return MarkerPattern(compiled);
  }

  bool matches(std::string_view bytes) const {
    std::unique_ptr<pcre2_match_data, decltype(&::pcre2_match_data_free)> data(
        ::pcre2_match_data_create_from_pattern(code_.get(), nullptr), ::pcre2_match_data_free);
    return ::pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(bytes.data()), bytes.size(), 0, 0, data.get(),
                         nullptr) >= 0;
  }

 private:
  explicit MarkerPattern(pcre2_code* code) : code_(code, ::pcre2_code_free) {}
  std::shared_ptr<pcre2_code> code_;
};

struct Readiness {
  MarkerPattern pattern;
  std::chrono::nanoseconds timeout;
};

Result<Readiness> readiness_rule(const velmor::ShellspecEntry& entry) {
  if (!entry.readiness) return fail("shellspec readiness missing");
  const auto& rule = *entry.readiness;
  if (rule.type != "output_match") return fail("unsupported native worker readiness");
  if (!std::isfinite(rule.timeout) || rule.timeout <= 0 || rule.timeout > kMaxReadinessSeconds)
    return fail("invalid shell readiness timeout");
  if (!rule.pattern) return fail("shell readiness pattern missing");
  if (rule.pattern->size() > kMaxPatternBytes) return fail("shell readiness pattern too large");
  auto pattern = MarkerPattern::compile(*rule.pattern);
  if (!pattern) return fail(pattern.error());
  const auto timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(rule.timeout * 1e9)));
  return Readiness{std::move(*pattern), timeout};
}

Result<void> wait_for_output_marker(const velmor::NativeManager& manager, const std::atomic<bool>& stopping,
                                    const std::string& id, const Readiness& readiness) {
  const auto deadline = Clock::now() + readiness.timeout;
  std::string window;
  for (;;) {
    if (Clock::now() >= deadline) return fail("shell output readiness timed out");
    if (stopping.load()) return fail("shell manager stopping");
    const auto started = Clock::now();
    auto bytes = velmor::read_shell_output(manager, id, 0, kStepNanos);
    if (!bytes) return fail(bytes.error());
    if (*bytes) {
      std::string_view rest = **bytes;
      while (!rest.empty()) {
        const auto piece = rest.substr(0, kWindowBytes);
        rest.remove_prefix(piece.size());
        window.append(piece);
        if (readiness.pattern.matches(window)) return {};
        if (window.size() > kWindowBytes) window.erase(0, window.size() - kWindowBytes);
      }
    }
    auto record = velmor::get_shell_record(manager, id);
    if (!record) return fail(record.error());
    if (!*record || (*record)->status == velmor::VelmorNativeShellStatus::exited)
      return fail("shell exited before readiness");
    const auto elapsed = Clock::now() - started;
    if (elapsed < kStep) std::this_thread::sleep_for(kStep - elapsed);
  }
}

}  // namespace

Result<NativeShellRecord> NativeShellManager::spawn(const ShellSpawnRequest& request) {
  if (!is_owned_label(request.label)) return fail("shell label outside intelligence ownership");
  auto text = read_file(request.path, kShellspecFileLimit);
  if (!text) return fail(text.error().chain().back());  // the system's own text
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  auto document = velmor::shellspec_yaml_to_json(*text);
  if (!document) return fail(document.error());
  velmor::ShellspecContext context{request.ctx, environment_(), std::filesystem::path(request.path).parent_path().string()};
  auto entry = velmor::parse_shellspec_with_context(*document, request.entry, context);
  if (!entry) return fail(entry.error());

  const bool terminal = is_drawer_terminal_label(request.label);
  if (terminal) {
    entry->env["TERM"] = "xterm-256color";
    entry->env["COLORTERM"] = "truecolor";
  }
  if (entry->backend != (terminal ? "pty" : "pipe")) return fail("invalid worker shell backend");
  if (request.wait_ready && terminal) return fail("terminal readiness is not output-marker based");
  std::optional<Readiness> readiness;
  if (request.wait_ready) {
    auto rule = readiness_rule(*entry);
    if (!rule) return fail(rule.error());
    readiness = std::move(*rule);
  }
  // The readiness block is the worker's own; velmor's spawn would wait on it by its rules.
  entry->readiness.reset();

  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  velmor::ShellspecSpawnOptions options;
  options.label = request.label;
  options.spec_id = request.spec_id;
  options.subgroups = request.subgroups;
  options.window = request.window;
  auto spawned = velmor::spawn_shell_from_spec(*manager, std::move(*entry), std::move(options));
  if (!spawned) return fail(spawned.error());

  if (!terminal && !readiness) return spawned;
  Result<void> ready =
      terminal ? Result<void>() : wait_for_output_marker(*manager, *stopping_, spawned->id, *readiness);
  if (ready) ready = start_log_drainer(spawned->id);
  if (ready) return spawned;

  auto shutdown = velmor::shutdown_tree(*manager, {static_cast<std::int64_t>(spawned->pid)});
  if (terminal) return fail(ready.error());
  if (!shutdown) return fail(shutdown.error());
  if (shutdown->ok) return fail(ready.error());
  return fail("readiness failed (" + ready.error().message() +
              "); child cleanup failed: " + debug_list(shutdown->stats.errors));
}

}  // namespace zov::worker
