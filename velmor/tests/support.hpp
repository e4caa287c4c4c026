#pragma once
// Shared helpers of the velmor tests: private runtime folders, waiting, and running commands.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "velmor/manager.hpp"
#include "velmor/spawn.hpp"

namespace zov::velmor::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A manager whose base directory, fingerprint and secret are all given, so nothing outside `dir` changes.
// It keeps every finished shell unless `env` says otherwise; `env` goes over the rest.
NativeManager make_manager(const TempDir& dir, NativeManagerOptions options = {}, const EnvMap& env = {});

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string read_text(const std::filesystem::path& path);

// Cuts the first `length` bytes (whole 4 KiB blocks) of a log as a bounded log's writer does: a hole
// punched in their place, every offset kept.
void cut_log_head(const std::filesystem::path& path, std::uint64_t length);

// Runs a /bin/sh command line and returns its standard output.
std::string run_capture(const std::string& command);

// A request running `script` with /bin/sh, labelled "test".
NativeSpawnRequest sh(const std::string& script);

// The events waiting on the receiver, in order.
std::vector<NativeShellEvent> take_events(EventReceiver& receiver);

// Waits until the live record says exited; returns it.
NativeShellRecord wait_exited(const NativeManager& manager, const std::string& id);

// Reads a PTY or pipe shell's live output until it ends; everything read, in order.
std::string drain_live_output(const NativeManager& manager, const std::string& id);

// What a pipe's owner reads until `text` shows up in it; everything read.
std::string read_owned_until(const NativeManager& manager, const ShellPipeOwner& owner, const std::string& text);

}  // namespace zov::velmor::test
