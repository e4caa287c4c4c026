#pragma once
// Sets the environment for one test case and restores it afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zov::testing {

class ScopedEnv {
 public:
  // Clears every variable with one of `prefixes` (and each name in `names`), then sets `values`.
  ScopedEnv(const std::vector<std::string>& cleared, const std::map<std::string, std::string>& values) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      saved_.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const auto& [name, value] : saved_)
      for (const auto& prefix : cleared)
        if (name.starts_with(prefix)) ::unsetenv(name.c_str());
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }

  ~ScopedEnv() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace zov::testing
