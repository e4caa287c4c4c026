#pragma once
// git's credential-helper protocol, which libgit2 lacks: the helpers named by the user's
// `credential.*` configuration are asked for a user name and password, as git asks them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zov::server::git {

// What a helper is told about the remote, from its URL.
struct CredentialUrl {
  std::string protocol;
  std::string host;  // with ":port" when the URL names one
  std::string path;  // without its leading "/"
  std::optional<std::string> username;
  std::optional<std::string> password;  // never written to a helper
};

// "protocol://[user[:password]@]host[:port][/path]"; none for other forms (scp-like SSH, local paths).
std::optional<CredentialUrl> parse_credential_url(std::string_view url);

// Whether the `credential.<pattern>.*` section applies to the URL: a full URL pattern matches by
// protocol, host (with "*" labels), port, user and path prefix; a partial one by host (and path).
bool credential_pattern_matches(std::string_view pattern, const CredentialUrl& url);

// One `credential.*` entry of the configuration, in the order git reads them.
struct CredentialConfigEntry {
  std::string name;  // e.g. "credential.helper", "credential.https://example.com.username"
  std::string value;
};

// What the configuration says for one URL.
struct CredentialHelperPlan {
  std::vector<std::string> helpers;  // in order; an empty value clears the ones before it
  std::optional<std::string> username;
  bool use_http_path = false;
};
CredentialHelperPlan plan_credential_helpers(const std::vector<CredentialConfigEntry>& entries,
                                             const CredentialUrl& url);

struct HelperCredential {
  std::string username;
  std::string password;
};

struct HelperLimits {
  std::size_t max_output_bytes = 64 * 1024;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Runs the planned helpers with the action "get" until a user name and a password are known.
// None when they give no pair, or when a value to write to them holds a line break or NUL (a
// crafted URL could otherwise add lines of its own to what the helper reads).
std::optional<HelperCredential> ask_credential_helpers(const CredentialHelperPlan& plan, const CredentialUrl& url,
                                                       const HelperLimits& limits = {});

// The URL with any password replaced by "***", for logs.
std::string redact_url_password(std::string_view url);

}  // namespace zov::server::git
