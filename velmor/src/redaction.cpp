/*
 * Picks out environment variables by name, as secret or as withheld from a child process, and
 * masks token-like runs in free text. The name checks look at names and not at values, while the
 * text masking looks at characters alone; no state is kept between calls.
 */
#include "velmor/redaction.hpp"

#include <array>

#include "zov/core/text.hpp"

namespace zov::velmor {
namespace {

// Entries must be lower case, because they are searched for in a lowered name.
constexpr std::array<std::string_view, 9> kSecretWords = {"secret",     "token",      "password", "passwd",
                                                          "passphrase", "credential", "api_key",  "access_key",
                                                          "private_key"};
constexpr std::array<std::string_view, 4> kFrameworkPrefixes = {"FRAMEWORK_SHELLS_", "FWSCHILD", "ZOV_", "ZV_"};
constexpr std::size_t kTokenRun = 32;

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+';
}

// A run of 32 letters alone or 32 digits alone gives false, so redact_token_like leaves it
// readable.
bool holds_letter_and_digit(std::string_view run) {
  bool letter = false, digit = false;
  for (const char c : run) {
    digit = digit || (c >= '0' && c <= '9');
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return letter && digit;
}

}  // namespace

bool is_secret_variable(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const auto word : kSecretWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bool withheld_from_child(std::string_view name, bool user_child) {
  // Tested before user_child, so both kinds of child go without this variable.
  if (name == kRunSecretVariable) return true;
  if (!user_child) return false;
  for (const auto prefix : kFrameworkPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

EnvMap without_secret_variables(EnvMap env) {
  std::erase_if(env, [](const auto& entry) { return is_secret_variable(entry.first); });
  return env;
}

std::string redact_token_like(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && token_char(text[end])) ++end;
    const std::string_view run = text.substr(start, end - start);
    if (run.size() >= kTokenRun && holds_letter_and_digit(run)) out += kRedacted;
    else out += run;
    // Copying the separator also moves past it, which keeps the loop advancing when the run is
    // empty.
    if (end < text.size()) out += text[end++];
    start = end;
  }
  return out;
}

}  // namespace zov::velmor
