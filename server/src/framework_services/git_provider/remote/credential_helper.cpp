/*
 * Finds a user name and password for a remote by running external commands named in the git
 * configuration. A URL is first split into its parts, then the configuration entries that match it
 * are folded into one plan, and the planned commands run in turn until both halves are known. Each
 * run starts a shell in a process group of its own, under a deadline and a cap on output. Nothing
 * is kept between calls. A separate function masks passwords in URLs before they are logged.
 */
#include "framework_services/git_provider/remote/credential_helper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "zov/core/text.hpp"

extern char** environ;

namespace zov::server::git {
namespace {

// -1 marks a character that is not a hex digit, by which percent_decode recognises a broken
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed or cut-off escape is copied as it stands, not refused: "a%2Fb" gives "a/b", while
// "%zz" and "50%" stay unchanged. Decoding can produce line breaks and NUL ("%0A" does), which is
// why ask_credential_helpers checks the values before it writes them.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Splits at the last colon unless a "]" follows it, since that colon then lies inside a bracketed
// IPv6 address: "[::1]:8080" gives "[::1]" and "8080", but "[::1]" has no port.
std::pair<std::string, std::string> split_port(std::string_view host) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) return {std::string(host), ""};
  return {std::string(host.substr(0, colon)), std::string(host.substr(colon + 1))};
}

// Makes a URL that spells out its default port equal to one that omits it: for https, both "" and
// "443" give "443". Other protocols have no default here, so a missing port equals only a missing
// port.
std::string effective_port(std::string_view protocol, const std::string& port) {
  if (!port.empty()) return port;
  if (ascii_iequals(protocol, "https")) return "443";
  if (ascii_iequals(protocol, "http")) return "80";
  return "";
}

// Compares label by label from the left, "*" standing for exactly one label. "*.example.com"
// matches "git.example.com" but not "a.git.example.com", where "example" meets "git".
bool host_matches(std::string_view pattern, std::string_view host) {
  while (true) {
    const auto p = pattern.find('.');
    const auto h = host.find('.');
    const auto p_label = pattern.substr(0, p);
    const auto h_label = host.substr(0, h);
    if (p_label != "*" && !ascii_iequals(p_label, h_label)) return false;
    // At least one name is on its last label; they match only if both are, which is when both
    // positions are npos.
    if (p == std::string_view::npos || h == std::string_view::npos) return p == h;
    pattern.remove_prefix(p + 1);
    host.remove_prefix(h + 1);
  }
}

bool path_prefix_matches(std::string_view pattern, std::string_view path) {
  while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
  if (pattern.empty()) return true;
  // A slash must follow the prefix, so "team" covers "team/app" but not "teamwork". The index
  // stays in range because an equal path was accepted just before, which leaves only longer ones.
  return path == pattern || (path.starts_with(pattern) && path[pattern.size()] == '/');
}

bool truthy(std::string_view value) {
  return ascii_iequals(value, "true") || ascii_iequals(value, "yes") || ascii_iequals(value, "on") || value == "1";
}

// The explicit length keeps NUL in the searched set; as a plain C string the literal would end
// before it.
bool unsafe_value(std::string_view value) { return value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos; }

bool is_http(std::string_view protocol) { return ascii_iequals(protocol, "http") || ascii_iequals(protocol, "https"); }

struct HelperOutput {
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool quit = false;
};

// Stops at the first blank line. Lines without "=" and unknown keys are skipped, a repeated key
// keeps its last value, and only the first "=" splits, so a password may contain others.
HelperOutput parse_helper_output(std::string_view text) {
  HelperOutput out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = line.substr(0, equals);
    const auto value = line.substr(equals + 1);
    if (key == "username") out.username = std::string(value);
    if (key == "password") out.password = std::string(value);
    if (key == "quit") out.quit = truthy(value);
  }
  return out;
}

// Runs `/bin/sh -c '<command> "$@"' <command> get` with `input` on its standard input; its output,
// or none when it cannot run, fails, says too much or takes too long.
std::optional<std::string> run_helper(const std::string& command, const std::string& input, const HelperLimits& limits) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the pipe ends out of other processes started meanwhile, where a stray
  // write end would hold back end of file. The dup2 copies made for descriptors 0 and 1 lose the
  // flag and so reach the shell.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing the server opened without close-on-exec reaches the helper.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals and the signal mask survive exec, so the helper is given the default SIGPIPE
  // action and an empty mask, whatever the calling thread uses.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  // Group 0 puts the child in a new process group whose id is its own pid; the kill of -pid below
  // depends on it.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<std::string> env;
  // An inherited setting is dropped first, since with two entries of one name the helper might
  // read the old one. The value 0 keeps git from prompting on a terminal.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("GIT_TERMINAL_PROMPT=")) env.emplace_back(*entry);
  }
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must be complete by now: adding to it
  // later could move them.
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Leaving the expansion to the shell lets a configured command carry its own options: "git
  // credential-cache --timeout 60" runs with "get" as its last argument.
  std::string script = command + " \"$@\"";
  std::string sh = "/bin/sh", dash_c = "-c", name = command, action = "get";
  char* argv[] = {sh.data(), dash_c.data(), script.data(), name.data(), action.data(), nullptr};

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child's ends are closed here at once. While this process held out_pipe[1], read could not
  // report end of file after the helper exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (spawned != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return std::nullopt;
  }
  // A helper that does not read can leave the pipe full; a blocking write would then sit past the
  // deadline.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  std::string output;
  std::size_t written = 0;
  int to_child = in_pipe[1];
  bool ok = true;
  while (true) {
    // Recomputed on each turn, so interrupted or partial polls do not extend the total time. A
    // remainder below one millisecond truncates to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    // Closing the pipe tells the helper that its input has ended, which matters to one that reads
    // to end of file and not just to the blank line.
    if (to_child >= 0 && written == input.size()) {
      close(to_child);
      to_child = -1;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
    const int ready = poll(fds, to_child >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      ok = false;
      break;
    }
    if (to_child >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t sent = write(to_child, input.data() + written, input.size() - written);
      if (sent > 0) {
        written += static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        written = input.size();  // the helper does not read: stop offering input
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[4096];
      const ssize_t got = read(out_pipe[0], chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      output.append(chunk, static_cast<std::size_t>(got));
      if (output.size() > limits.max_output_bytes) {
        ok = false;
        break;
      }
    }
  }
  if (to_child >= 0) close(to_child);
  close(out_pipe[0]);
  // Must come before waitpid, which would otherwise wait for a helper that is still running. The
  // negative pid reaches the whole group, including what the shell started.
  if (!ok) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// "store" becomes "git credential-store", and options after the name stay in place. Text after "!"
// is run as shell code, and an absolute path is used unchanged.
std::string helper_command(const std::string& helper) {
  if (helper.starts_with("!")) return helper.substr(1);
  if (helper.starts_with("/")) return helper;
  return "git credential-" + helper;
}

}  // namespace

std::optional<CredentialUrl> parse_credential_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  CredentialUrl out;
  out.protocol = std::string(url.substr(0, scheme_end));
  auto rest = url.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  // The authority is cut off before "@" is looked for, so an "@" in the path does not start a user
  // part.
  auto authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) out.path = percent_decode(rest.substr(slash + 1));
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    out.username = percent_decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.password = percent_decode(userinfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  out.host = percent_decode(authority);
  return out;
}

bool credential_pattern_matches(std::string_view pattern, const CredentialUrl& url) {
  const auto [url_host, url_port] = split_port(url.host);
  if (pattern.find("://") == std::string_view::npos) {
    const auto slash = pattern.find('/');
    // Without a protocol, the host is tried both with and without the URL's port: "example.com"
    // and "example.com:8080" each match that host on port 8080. A path here must be equal, not
    // just a prefix.
    if (!ascii_iequals(pattern.substr(0, slash), url.host) && !ascii_iequals(pattern.substr(0, slash), url_host)) {
      return false;
    }
    return slash == std::string_view::npos || pattern.substr(slash + 1) == url.path;
  }
  const auto parsed = parse_credential_url(pattern);
  if (!parsed || !ascii_iequals(parsed->protocol, url.protocol)) return false;
  // A pattern without a user name fits any user; one with a name does not fit a URL that has none.
  if (parsed->username && parsed->username != url.username) return false;
  const auto [pattern_host, pattern_port] = split_port(parsed->host);
  if (!host_matches(pattern_host, url_host)) return false;
  if (effective_port(url.protocol, pattern_port) != effective_port(url.protocol, url_port)) return false;
  return path_prefix_matches(parsed->path, url.path);
}

CredentialHelperPlan plan_credential_helpers(const std::vector<CredentialConfigEntry>& entries,
                                             const CredentialUrl& url) {
  CredentialHelperPlan plan;
  for (const auto& entry : entries) {
    std::string_view name = entry.name;
    if (!name.starts_with("credential.")) continue;
    // 11 is the length of "credential.".
    name.remove_prefix(11);
    const auto dot = name.rfind('.');
    const auto key = ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
    if (dot != std::string_view::npos && !credential_pattern_matches(name.substr(0, dot), url)) continue;
    if (key == "helper") {
      if (entry.value.empty()) {
        plan.helpers.clear();
      } else {
        plan.helpers.push_back(entry.value);
      }
    } else if (key == "username") {
      plan.username = entry.value;
    } else if (key == "usehttppath") {
      plan.use_http_path = truthy(entry.value);
    }
  }
  return plan;
}

// The two halves may come from different helpers: the first answer for each is kept, and a user
// name learned from one is sent to the next. A helper that fails is passed over.
std::optional<HelperCredential> ask_credential_helpers(const CredentialHelperPlan& plan, const CredentialUrl& url,
                                                       const HelperLimits& limits) {
  std::optional<std::string> username = url.username ? url.username : plan.username;
  // For http and https the path is held back unless the configuration asks for it, so one
  // credential can serve a whole host.
  const bool send_path = !url.path.empty() && (plan.use_http_path || !is_http(url.protocol));
  std::optional<std::string> password;
  for (const auto& helper : plan.helpers) {
    std::string input = "protocol=" + url.protocol + "\nhost=" + url.host + "\n";
    if (send_path) input += "path=" + url.path + "\n";
    if (username) input += "username=" + *username + "\n";
    input += "\n";
    // Checked on every turn because the user name may have come from the previous helper's answer.
    if (unsafe_value(url.protocol) || unsafe_value(url.host) || (send_path && unsafe_value(url.path)) ||
        (username && unsafe_value(*username))) {
      return std::nullopt;
    }
    auto output = run_helper(helper_command(helper), input, limits);
    if (!output) continue;
    auto answer = parse_helper_output(*output);
    if (!username && answer.username) username = std::move(answer.username);
    if (!password && answer.password) password = std::move(answer.password);
    if ((username && password) || answer.quit) break;
  }
  if (!username || !password) return std::nullopt;
  return HelperCredential{std::move(*username), std::move(*password)};
}

std::string redact_url_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = url.find('/', authority_start);
  const auto authority = url.substr(authority_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                                              : authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start + colon + 1));
  out += "***";
  out += url.substr(authority_start + at);
  return out;
}

}  // namespace zov::server::git
