/*
 * Reads environment variables as UTF-8 text, one at a time or all together, and turns a map of
 * them back into NAME=value strings. env_get tells unset from not valid UTF-8, while env_text and
 * env_snapshot simply leave out what isn't text.
 */
#include "zov/core/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "zov/core/utf8.hpp"

namespace zov {

EnvValue env_get(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return {EnvValue::State::unset, {}};
  std::string value(raw);
  const auto state = is_valid_utf8(value) ? EnvValue::State::text : EnvValue::State::not_unicode;
  return {state, std::move(value)};
}

std::optional<std::string> env_text(const char* name) {
  auto got = env_get(name);
  if (got.state != EnvValue::State::text) return std::nullopt;
  return std::move(got.value);
}

EnvMap env_snapshot() {
  EnvMap out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The search for '=' starts at the second character: "=a=b" gives the name "=a" and the value
    // "b". An entry with no such '=' is skipped.
    const std::string_view text(*entry);
    // A name is never empty, so a leading '=' belongs to the name.
    const auto eq = text.find('=', 1);
    if (eq == std::string_view::npos) continue;
    const auto name = text.substr(0, eq);
    const auto value = text.substr(eq + 1);
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    out.emplace(name, value);
  }
  return out;
}

std::vector<std::string> env_to_block(const EnvMap& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace zov
