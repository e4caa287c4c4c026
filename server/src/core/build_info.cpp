/*
 * Answers the informational command lines from values fixed when the program was built.
 * print_build_info matches the arguments and prints through write_line, whose failure comes back
 * as an error, so a caller can tell a printed answer from a lost one.
 */
#include "core/build_info.hpp"

#include <cstdio>

#include "zov/core/env.hpp"
#include "zov/core/json.hpp"

#ifndef ZOV_VERSION
#error "ZOV_VERSION must be defined by the build"
#endif

namespace zov::server {
namespace {

// Names the machine the program was compiled for, chosen by the preprocessor, and not the one it
// happens to run on.
constexpr std::string_view target_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "x86";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Android is tested first because its compilers define __linux__ as well; the other order would
// report "linux" there.
constexpr std::string_view target_operating_system() {
#if defined(__ANDROID__)
  return "android";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

Result<void> write_line(const std::string& line) {
  std::string out = line + "\n";
  // The flush is checked too: fwrite may only fill the buffer, and a full disk or closed pipe then
  // shows when it is written out.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return fail("failed to write to standard output");
  return {};
}

}  // namespace

std::string_view program_version() { return ZOV_VERSION; }

std::string build_info_json() {
  OrderedJson target;
  target["architecture"] = target_architecture();
  target["operatingSystem"] = target_operating_system();
  OrderedJson info;
  // A number, unlike the version below, which is text.
  info["schemaVersion"] = 1;
  info["name"] = kProgramName;
  info["version"] = program_version();
  info["target"] = std::move(target);
  info["features"] = {"velmor-framework-native"};
  return to_compact(info);
}

Result<CommandLine> print_build_info(std::span<const std::string> args) {
  // The count is checked before args[0] is read, so an empty command line is simply not handled.
  if (args.size() != 1) return CommandLine::not_handled;
  if (args[0] == "--version") {
    if (auto written = write_line(std::string(kProgramName) + " " + std::string(program_version())); !written)
      return fail(written.error());
    return CommandLine::handled;
  }
  if (args[0] == "--build-info") {
    if (auto written = write_line(build_info_json()); !written) return fail(written.error());
    return CommandLine::handled;
  }
  return CommandLine::not_handled;
}

std::string runtime_bridge_url_from_env() { return env_text("ZOV_RUNTIME_BRIDGE_URL").value_or(""); }

}  // namespace zov::server
