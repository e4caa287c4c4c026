#pragma once
// What keeps secrets out of records, listings and children: which variables hold one, and token-like
// text in what is shown.

#include <string>
#include <string_view>

#include "zov/core/env.hpp"

namespace zov::velmor {

inline constexpr std::string_view kRedacted = "***";

// The run secret: no child gets it, whoever asked.
inline constexpr std::string_view kRunSecretVariable = "FRAMEWORK_SHELLS_SECRET";

// A name that says its value is a secret (SECRET, TOKEN, PASSWORD, PASSWD, PASSPHRASE, CREDENTIAL,
// API_KEY, ACCESS_KEY, PRIVATE_KEY, in any case).
bool is_secret_variable(std::string_view name);

// Whether a variable of this process's environment stays out of a child: the run secret always;
// for the user's own programs every FRAMEWORK_SHELLS_*, FWSCHILD, ZOV_* and ZV_* too.
bool withheld_from_child(std::string_view name, bool user_child);

// The variables whose names say they hold a secret, removed: what records keep.
EnvMap without_secret_variables(EnvMap env);

// `text` with every run of 32 or more letters, digits, '_', '-' and '+' that holds both a letter
// and a digit (a token, a key, a secret) replaced by "***": what listings show.
std::string redact_token_like(std::string_view text);

}  // namespace zov::velmor
