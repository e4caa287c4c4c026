#pragma once
// Reading the process environment, whose values are bytes that need not be UTF-8.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zov {

struct EnvValue {
  enum class State { unset, not_unicode, text } state;
  std::string value;  // the raw bytes when set
};

// Reads the live process environment.
EnvValue env_get(const char* name);

// The value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

using EnvMap = std::map<std::string, std::string>;

// The whole environment; entries whose name or value is not valid UTF-8 are skipped,
// and of repeated names the first wins, as with getenv.
EnvMap env_snapshot();

// "NAME=value" strings for execve.
std::vector<std::string> env_to_block(const EnvMap& env);

}  // namespace zov
