#pragma once
// The records of git jobs, filled by the job layer alone: the start reply, the payload of every
// `git.job.progress` notification and the cancel reply.

#include <cstdint>
#include <optional>
#include <string>

#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::server::framework {

// The members the start reply and every notification share.
struct GitJobIdentity {
  std::string job_id;
  std::string op_id;
  std::string type;       // "git_clone", "git_pull", "git_push"
  std::string operation;  // "clone", "pull", "push"
  std::string root;
  std::optional<std::uint64_t> project_generation;  // null when absent
};

struct GitJobStarted {
  GitJobIdentity identity;
  std::string status;
  std::string message;
  Result<Json> to_reply() const;
};

struct GitJobProgressDetail {
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::string detail;
};

// A failed job's error: the code and message its pipe error would carry.
struct GitJobProgressError {
  std::string code;
  std::string message;

  friend bool operator==(const GitJobProgressError&, const GitJobProgressError&) = default;
};

struct GitJobProgress {
  GitJobIdentity identity;
  std::string status;
  std::string message;
  GitJobProgressDetail progress;
  std::optional<Json> result;                // left out when absent
  std::optional<GitJobProgressError> error;  // left out when absent
  std::uint64_t sequence = 0;
  Result<Json> to_reply() const;
};

struct GitJobCancelResult {
  std::string job_id;
  std::string op_id;
  bool ok = false;
  std::string status;
  Result<Json> to_reply() const;
};

}  // namespace zov::server::framework
