#pragma once
// The callbacks libgit2 runs during one fetch, pull, push or clone: credentials from the user's
// own set-up (SSH agent, git credential helpers, default credentials; nothing prompts anyone),
// and progress events for the operation's sink.

#include <optional>
#include <string>
#include <vector>

#include "framework_services/git_provider/git_error.hpp"
#include "framework_services/git_provider/git_handles.hpp"
#include "framework_services/git_provider/remote/git_progress.hpp"
#include "framework_services/git_provider/remote/pushed_pack.hpp"

namespace zov::server::git {

inline constexpr const char* kNoCredentialMatched = "no configured git credential matched remote authentication request";

// The state the callbacks of one transfer share; it must outlive the libgit2 call it serves.
class GitTransfer {
 public:
  // `request_url`: the URL a clone was asked for, tried with the helpers when libgit2 asks for a
  // rewritten one.
  GitTransfer(GitProgressSink& sink, std::optional<std::string> request_url);

  // Installs the credential callback, replacing any earlier one.
  void set_credentials_callback(git_remote_callbacks& callbacks);
  // Transfer and remote-message events (pull, clone).
  void install_fetch_progress(git_remote_callbacks& callbacks);
  // Negotiation, transfer and per-reference events (push).
  void install_push_progress(git_remote_callbacks& callbacks);
  // Checkout events (clone).
  void install_checkout_progress(git_checkout_options& options);
  // A push to a repository on this machine: its bytes are those of the pack it writes there.
  void measure_pushed_pack(std::optional<PushedPack> pack) { pushed_pack_ = std::move(pack); }

  GitProgressSink& sink() { return sink_; }
  // The bytes a push has sent, given what libgit2 says.
  std::uint64_t pushed_bytes(std::size_t reported) { return pushed_pack_ ? pushed_pack_->bytes() : reported; }

  // The calling thread's libgit2 failure as Git, with every secret this transfer handled blanked.
  GitServiceError failure() const;

  // Each kind of credential is offered once per transfer: asked again for a refused kind, the
  // callback fails instead of offering the same secret forever.
  int acquire_credential(git_credential** out, const char* url, const char* username_from_url, unsigned int allowed);

 private:
  void remember_secret(std::string secret);
  void remember_url_secret(std::string_view url);

  GitProgressSink& sink_;
  std::optional<std::string> request_url_;
  std::optional<PushedPack> pushed_pack_;
  bool offered_agent_ = false;
  bool offered_helper_ = false;
  bool offered_username_ = false;
  bool offered_default_ = false;
  std::vector<std::string> secrets_;
};

}  // namespace zov::server::git
