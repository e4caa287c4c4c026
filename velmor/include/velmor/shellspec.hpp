#pragma once
// Shellspec documents: named shells with their command, environment and readiness probe, with
// ${...} placeholders filled from a context before they are read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zov/core/env.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::velmor {

struct ShellspecReadiness {
  std::string type;
  double timeout = 30.0;  // seconds
  std::optional<std::string> pattern;
  std::string host = "127.0.0.1";
  std::optional<std::uint16_t> port;
};

struct ShellspecEntry {
  std::string id;
  std::string backend;
  std::vector<std::string> command;
  std::optional<std::string> cwd;
  EnvMap env;
  std::vector<std::string> subgroups;
  Json ui = Json::object();
  Json debug = Json::object();
  std::string pty_mode;
  bool autostart = true;
  std::optional<ShellspecReadiness> readiness;
  Json log_codecs = Json::object();
};

struct ShellspecContext {
  std::map<std::string, std::string> ctx;
  std::map<std::string, std::string> env;
  // The folder of the document read, as ${shellspec_dir}, so that a shell reaches files shipped
  // beside it; empty when the document came from no file.
  std::string document_dir{};
};

// One port per expansion pass, shared by every ${free_port} of the document.
struct FreePortSlot {
  std::optional<std::uint16_t> port;
};

// Words of a command line with POSIX-shell quoting; nothing when the quoting is broken.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

// Validates a `log_codecs` value: {"stdout"|"stderr": "text"|"json"|"messagepack"}; null gives {}.
Result<Json> parse_log_codecs(const Json* value);

std::optional<std::uint16_t> parse_u16_value(const Json* value);

Result<Json> expand_shellspec_placeholders(const Json& value, const ShellspecContext& context, FreePortSlot& slot);
Result<ShellspecEntry> parse_shellspec_document(const Json& document, const std::string& shell_key);
Result<ShellspecEntry> parse_shellspec_with_context(const Json& document, const std::string& shell_key,
                                                    const ShellspecContext& context);
Result<std::vector<ShellspecEntry>> prepare_shellspec_apply(const Json& document, const ShellspecContext& context);

// A YAML shellspec file's text as a JSON value tree (quoted scalars stay strings).
Result<Json> shellspec_yaml_to_json(std::string_view text);

}  // namespace zov::velmor
