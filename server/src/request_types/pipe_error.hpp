#pragma once
// The refusal a pipe request gets, and the envelope values its records may take over.

#include <cstdint>
#include <optional>
#include <string>

#include "pipe/envelope.hpp"
#include "zov/core/json.hpp"

namespace zov::server::records {

using pipe::PipeError;

// Not retryable and without details, as record refusals are.
inline PipeError refusal(std::string code, std::string message) {
  PipeError error;
  error.code = std::move(code);
  error.message = std::move(message);
  return error;
}
inline PipeError invalid_params(std::string message) { return refusal("protocol.invalidParams", std::move(message)); }

// The envelope fields that fill a record's absent `root`, `projectGeneration` and
// `correlationId`.
struct EnvelopeContext {
  std::optional<std::string> workspace_root;
  std::optional<std::uint64_t> project_generation;
  std::optional<std::string> correlation_id;
};

// Only an absent value is filled; a blank one is kept.
template <class T>
void fill_absent(std::optional<T>& field, const std::optional<T>& from_envelope) {
  if (!field) field = from_envelope;
}

}  // namespace zov::server::records
