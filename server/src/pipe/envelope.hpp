#pragma once
// The app-worker pipe's message: one MessagePack map per frame, no length prefix.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zov/core/json.hpp"
#include "zov/msgpack/writer.hpp"

namespace zov::server::pipe {

enum class PipeMessageKind { hello, request, response, notification, progress, cancel, error };

std::string_view kind_name(PipeMessageKind kind);

struct PipeError {
  std::string code;
  std::string message;
  bool retryable = false;
  std::optional<Json> details;

  friend bool operator==(const PipeError&, const PipeError&) = default;
};

struct PipeEnvelope {
  std::string jsonrpc = "2.0";
  std::uint16_t protocol_version = 1;
  PipeMessageKind kind = PipeMessageKind::hello;
  std::optional<std::string> id;
  std::optional<std::string> method;
  std::uint32_t origin_nid = 0;
  std::string origin_name;
  std::optional<std::uint32_t> target_nid;
  std::optional<std::string> target_name;
  std::optional<std::uint64_t> project_generation;
  std::optional<std::string> workspace_root;
  std::optional<std::string> correlation_id;
  std::optional<std::string> op_id;
  std::optional<std::uint64_t> sequence;
  std::optional<Json> params;
  std::optional<Json> result;
  // A result already written as MessagePack (a large reply built without a JSON tree); sent in
  // place of `result`, never read from a frame.
  std::optional<msgpack::Packed> packed_result;
  std::optional<PipeError> error;
  std::optional<std::string> reason;

  friend bool operator==(const PipeEnvelope&, const PipeEnvelope&) = default;
};

struct PipeFrameError {
  enum class Variant { codec, invalid_envelope };
  Variant variant;
  std::string text;

  static PipeFrameError codec(std::string text) { return {Variant::codec, std::move(text)}; }
  static PipeFrameError invalid_envelope(std::string text) { return {Variant::invalid_envelope, std::move(text)}; }
  // "MessagePack parse error: ..." or "invalid pipe envelope: ..."
  std::string to_string() const;
};

inline constexpr std::size_t kMaxFrameBytes = 33'554'432;
// Containers may nest this deep, the envelope's own map counted as the first level.
inline constexpr std::size_t kMaxFrameDepth = 1023;

// What the app worker's decoder takes in one frame: values inside at most this many containers,
// and this many values in all (a map's keys count).
inline constexpr std::size_t kWorkerFrameDepth = 64;
inline constexpr std::size_t kWorkerFrameNodes = 1'000'000;

// The first failed check, or nullopt: jsonrpc "2.0", protocolVersion 1, and a request's id and method.
std::optional<std::string> validate_pipe_envelope(const PipeEnvelope& envelope);

// Fails with "frame exceeds byte limit", "... node budget" or "... depth limit" for a frame the
// worker could not read.
std::expected<std::string, PipeFrameError> encode_pipe_envelope(const PipeEnvelope& envelope);

struct DecodedEnvelope {
  PipeEnvelope envelope;
  std::size_t consumed;
};
struct NeedsMoreBytes {};
using DecodeOutcome = std::variant<DecodedEnvelope, NeedsMoreBytes, PipeFrameError>;

// Reads one envelope from the front of `window` (which starts with a map marker). Does not validate.
DecodeOutcome decode_pipe_envelope(std::string_view window);

Json pipe_error_to_json(const PipeError& error);

}  // namespace zov::server::pipe
