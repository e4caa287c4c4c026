/*
 * Feeds libgit2's C callbacks for one transfer into a GitTransfer object, whose address travels as
 * the payload pointer. Progress callbacks turn libgit2's counters and messages into sink events,
 * and the credential callback works through the SSH agent, the credential helpers, a bare username
 * and the default credential, with one flag per kind. Passwords met on the way collect in a shared
 * list, which failure() uses to blank the error text. Callbacks must be installed before the
 * libgit2 call starts, and the object must stay at the same address until it ends.
 */
#include "framework_services/git_provider/remote/git_transfer.hpp"

#include <algorithm>

#include "framework_services/git_provider/remote/credential_helper.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::git {
namespace {

// Valid because every installer in this file stores `this`, a GitTransfer, as the payload.
GitTransfer& transfer_of(void* payload) { return *static_cast<GitTransfer*>(payload); }

// The `credential.*` entries of the user's configuration, lowest level first and in file order
// within a level, as git reads them.
std::vector<CredentialConfigEntry> credential_entries(git_config* config) {
  std::vector<CredentialConfigEntry> entries;
  // A repository's own configuration level is not in this list, so `credential.*` entries set
  // there play no part.
  for (const auto level : {GIT_CONFIG_LEVEL_PROGRAMDATA, GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG,
                           GIT_CONFIG_LEVEL_GLOBAL}) {
    git_config* level_raw = nullptr;
    if (git_config_open_level(&level_raw, config, level) != 0) {
      // A level without a file is normal; clearing the error keeps it from being taken later for
      // the cause of a failed transfer.
      git_error_clear();
      continue;
    }
    ConfigHandle level_config(level_raw);
    git_config_foreach_match(
        level_config.get(), "^credential\\.",
        [](const git_config_entry* entry, void* payload) {
          // An entry written without a value arrives with a null pointer and is kept as an empty
          // string.
          static_cast<std::vector<CredentialConfigEntry>*>(payload)->push_back({entry->name, entry->value ? entry->value : ""});
          return 0;
        },
        &entries);
  }
  return entries;
}

std::optional<HelperCredential> helper_credential(std::string_view url, const std::optional<std::string>& username) {
  auto parsed = parse_credential_url(url);
  if (!parsed) return std::nullopt;
  // The name libgit2 reports replaces one parsed from the URL; without it, the URL's own name
  // stands.
  if (username) parsed->username = username;
  git_config* config_raw = nullptr;
  if (git_config_open_default(&config_raw) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  ConfigHandle config(config_raw);
  const auto plan = plan_credential_helpers(credential_entries(config.get()), *parsed);
  if (plan.helpers.empty()) return std::nullopt;
  return ask_credential_helpers(plan, *parsed);
}

int git_credentials_callback(git_credential** out, const char* url, const char* username_from_url, unsigned int allowed,
                             void* payload) {
  // libgit2 calls this through C frames, which an exception must not cross, so anything thrown
  // becomes an error code with a message set. The other callbacks catch for the same reason.
  try {
    return transfer_of(payload).acquire_credential(out, url, username_from_url, allowed);
  } catch (...) {
    git_error_set_str(GIT_ERROR_NET, kNoCredentialMatched);
    return -1;
  }
}

int report_fetch_transfer(const git_indexer_progress* stats, void* payload) {
  try {
    const std::uint64_t received = stats->received_objects;
    // Progress is the larger of the two counters: with 40 objects received and 25 indexed out of
    // 100, the event says 40 of 100. A sink that answers false makes the callback return -1, which
    // ends the transfer.
    GitProgressEvent event{"received " + std::to_string(received) + " of " + std::to_string(stats->total_objects) +
                               " objects (" + std::to_string(stats->received_bytes) + " bytes)",
                           "fetch", std::max<std::uint64_t>(received, stats->indexed_objects), stats->total_objects};
    return transfer_of(payload).sink().report(event) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

int report_remote_message(const char* text, int length, void* payload) {
  try {
    // The text comes with a length and need not end in a null byte. A negative length counts as
    // zero, and a blank message continues the transfer without an event.
    const auto message = utf8_lossy(std::string_view(text, static_cast<std::size_t>(std::max(length, 0))));
    const auto trimmed = trim(message);
    if (trimmed.empty()) return 0;
    return transfer_of(payload).sink().report({std::string(trimmed), "remote", 0, 0}) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

void report_checkout(const char* path, std::size_t completed, std::size_t total, void* payload) {
  try {
    // libgit2 gives this callback no return value, so the sink's answer cannot stop a checkout. A
    // null path is reported as "checkout".
    transfer_of(payload).sink().report({path ? utf8_lossy(path) : "checkout", "checkout", completed, total});
  } catch (...) {
  }
}

int report_push_negotiation(const git_push_update**, std::size_t, void* payload) {
  try {
    // A refusal and an exception both fall through to the cancel error below. This runs before the
    // objects are sent, so cancelling here leaves the remote unchanged.
    if (transfer_of(payload).sink().report({"negotiating push updates", "negotiate", 0, 0})) return 0;
  } catch (...) {
  }
  git_error_set_str(GIT_ERROR_NET, "git job cancelled");
  return -1;
}

int report_push_transfer(unsigned int current, unsigned int total, std::size_t bytes, void* payload) {
  try {
    auto& transfer = transfer_of(payload);
    transfer.sink().report({"pushed " + std::to_string(current) + " of " + std::to_string(total) + " objects (" +
                                std::to_string(transfer.pushed_bytes(bytes)) + " bytes)",
                            "push", current, total});
  } catch (...) {
  }
  // The sink's answer is not used here: once objects are being sent, the push continues.
  return 0;
}

int report_push_update(const char* refname, const char* status, void* payload) {
  const std::string name = utf8_lossy(refname ? refname : "");
  try {
    transfer_of(payload).sink().report({name + ": " + (status ? utf8_lossy(status) : "updated"), "update", 1, 1});
  } catch (...) {
  }
  // A null status means the remote accepted the reference. Otherwise the status is its reason for
  // refusing, and it becomes the error text with which the push fails, after the event has gone
  // out.
  if (status == nullptr) return 0;
  git_error_set_str(GIT_ERROR_NET, status);
  return -1;
}

}  // namespace

GitTransfer::GitTransfer(GitProgressSink& sink, std::optional<std::string> request_url)
    : sink_(sink), request_url_(std::move(request_url)) {
  if (request_url_) remember_url_secret(*request_url_);
}

void GitTransfer::remember_url_secret(std::string_view url) {
  auto parsed = parse_credential_url(url);
  if (parsed && parsed->password) remember_secret(std::move(*parsed->password));
}

void GitTransfer::remember_secret(std::string secret) {
  // Empty secrets must stay out: an empty string matches at every position, so the replacing loop
  // in failure() would never end.
  if (!secret.empty() && std::ranges::find(secrets_, secret) == secrets_.end()) secrets_.push_back(std::move(secret));
}

void GitTransfer::set_credentials_callback(git_remote_callbacks& callbacks) {
  callbacks.credentials = git_credentials_callback;
  // Each installer for remote callbacks sets the same payload, so they can be combined on one
  // struct in any order.
  callbacks.payload = this;
}

void GitTransfer::install_fetch_progress(git_remote_callbacks& callbacks) {
  callbacks.transfer_progress = report_fetch_transfer;
  callbacks.sideband_progress = report_remote_message;
  callbacks.payload = this;
}

void GitTransfer::install_push_progress(git_remote_callbacks& callbacks) {
  callbacks.push_negotiation = report_push_negotiation;
  callbacks.push_transfer_progress = report_push_transfer;
  callbacks.push_update_reference = report_push_update;
  callbacks.payload = this;
}

void GitTransfer::install_checkout_progress(git_checkout_options& options) {
  options.progress_cb = report_checkout;
  options.progress_payload = this;
}

GitServiceError GitTransfer::failure() const {
  std::string message = last_git_error_text();
  for (const auto& secret : secrets_) {
    // The search resumes after the three asterisks just written, so a secret that itself contains
    // asterisks cannot match its own mask again. A six-letter secret at position 2 is replaced,
    // and the search goes on from 5.
    for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 3)) {
      message.replace(at, secret.size(), "***");
    }
  }
  return GitServiceError::git(std::move(message));
}

// libgit2 calls this again after the remote refuses a credential. Each flag is set before its
// attempt, so a kind that failed locally is also spent and control moves on to the next allowed
// kind. If the agent's key is refused and only SSH keys are allowed, the second call skips every
// branch and returns -1.
int GitTransfer::acquire_credential(git_credential** out, const char* url, const char* username_from_url,
                                    unsigned int allowed) {
  if (url) remember_url_secret(url);
  const bool named = username_from_url != nullptr && !trim(username_from_url).empty();
  const std::string user = named ? username_from_url : "git";
  if ((allowed & GIT_CREDENTIAL_SSH_KEY) && !offered_agent_) {
    offered_agent_ = true;
    if (git_credential_ssh_key_from_agent(out, user.c_str()) == 0) return 0;
  }
  if ((allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) && !offered_helper_) {
    offered_helper_ = true;
    const std::optional<std::string> url_user = username_from_url ? std::optional<std::string>(username_from_url) : std::nullopt;
    auto found = url ? helper_credential(url, url_user) : std::nullopt;
    // The second lookup runs when the first found nothing and the URLs differ; it keeps any
    // username written in the requested URL.
    if (!found && request_url_ && !request_url_->empty() && (url == nullptr || *request_url_ != url)) {
      found = helper_credential(*request_url_, std::nullopt);
    }
    if (found) {
      // Recorded before the credential is handed over, so a later error that quotes the password
      // is already covered.
      remember_secret(found->password);
      if (git_credential_userpass_plaintext_new(out, found->username.c_str(), found->password.c_str()) == 0) return 0;
    }
  }
  // An SSH URL without a user leads libgit2 to ask for a name first; it gets "git" and then asks
  // for a key. A second request for a name fails at once.
  if (allowed & GIT_CREDENTIAL_USERNAME) {
    if (!offered_username_) {
      offered_username_ = true;
      return git_credential_username_new(out, user.c_str());
    }
    git_error_set_str(GIT_ERROR_NET, kNoCredentialMatched);
    return -1;
  }
  if ((allowed & GIT_CREDENTIAL_DEFAULT) && !offered_default_) {
    offered_default_ = true;
    if (git_credential_default_new(out) == 0) return 0;
  }
  git_error_set_str(GIT_ERROR_NET, kNoCredentialMatched);
  return -1;
}

}  // namespace zov::server::git
