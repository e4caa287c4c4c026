// One byte stream through the envelope decoder and the frame reader. libFuzzer calls it through
// LLVMFuzzerTestOneInput (clang builds); server_pipe_tests runs it over deterministic random
// streams in every build.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipe/envelope.hpp"
#include "pipe/frame_reader.hpp"

using namespace zov::server::pipe;

namespace {

struct StreamOutcome {
  std::vector<PipeEnvelope> envelopes;
  std::optional<std::string> error;
};

bool is_map_marker(char byte) {
  const auto b = static_cast<std::uint8_t>(byte);
  return (b >= 0x80 && b <= 0x8f) || b == 0xde || b == 0xdf;
}

// The whole stream read by decoding every frame from its first byte, with no scan: what the
// frame reader must match, envelopes and failure alike. The inputs stay far below the size limit.
StreamOutcome by_decoding(std::string_view stream) {
  StreamOutcome out;
  while (!stream.empty()) {
    if (!is_map_marker(stream.front())) {
      out.error = "invalid pipe envelope: expected an envelope map";
      return out;
    }
    auto decoded = decode_pipe_envelope(stream);
    if (std::holds_alternative<NeedsMoreBytes>(decoded)) {
      out.error = "invalid pipe envelope: truncated frame at EOF";
      return out;
    }
    if (auto* failure = std::get_if<PipeFrameError>(&decoded)) {
      out.error = failure->to_string();
      return out;
    }
    auto& frame = std::get<DecodedEnvelope>(decoded);
    if (frame.consumed == 0 || frame.consumed > stream.size()) {
      out.error = "decoder consumed " + std::to_string(frame.consumed) + " of " + std::to_string(stream.size());
      return out;
    }
    if (auto invalid = validate_pipe_envelope(frame.envelope)) {
      out.error = "invalid pipe envelope: " + *invalid;
      return out;
    }
    out.envelopes.push_back(std::move(frame.envelope));
    stream.remove_prefix(frame.consumed);
  }
  return out;
}

// The stream handed to a frame reader in pieces of `piece` bytes, then its end.
StreamOutcome by_reader(std::string_view stream, std::size_t piece) {
  StreamOutcome out;
  PipeFrameReader reader;
  while (!stream.empty()) {
    auto frames = reader.decode_pipe_frames(stream.substr(0, piece));
    stream.remove_prefix(std::min(piece, stream.size()));
    if (!frames) {
      out.error = frames.error().to_string();
      return out;
    }
    for (auto& envelope : *frames) out.envelopes.push_back(std::move(envelope));
  }
  if (auto end = reader.finish(); !end) out.error = end.error().to_string();
  return out;
}

std::string check_round_trip(const PipeEnvelope& envelope) {
  auto frame = encode_pipe_envelope(envelope);
  if (!frame) return "a decoded envelope does not encode: " + frame.error().to_string();
  auto again = decode_pipe_envelope(*frame);
  auto* decoded = std::get_if<DecodedEnvelope>(&again);
  if (!decoded) return "an encoded envelope does not decode";
  if (decoded->consumed != frame->size()) return "an encoded envelope decodes from part of its frame";
  if (!(decoded->envelope == envelope)) return "an envelope changes through encoding and decoding";
  return {};
}

}  // namespace

// What went wrong, or an empty string when the decoder and the reader held up.
std::string check_pipe_frames(std::string_view input) {
  const auto expected = by_decoding(input);
  for (const auto& envelope : expected.envelopes) {
    if (auto problem = check_round_trip(envelope); !problem.empty()) return problem;
  }
  for (std::size_t piece : {input.size() + 1, std::size_t{1}, std::size_t{3}}) {
    const auto got = by_reader(input, piece);
    const std::string label = "pieces of " + std::to_string(piece) + ": ";
    if (got.error != expected.error)
      return label + "failure \"" + got.error.value_or("none") + "\", expected \"" + expected.error.value_or("none") + "\"";
    // A failed call drops the envelopes it completed, so after a failure fewer may have come out.
    if (got.envelopes.size() > expected.envelopes.size() || (!got.error && got.envelopes.size() != expected.envelopes.size()))
      return label + std::to_string(got.envelopes.size()) + " envelopes, expected " + std::to_string(expected.envelopes.size());
    for (std::size_t i = 0; i < got.envelopes.size(); ++i) {
      if (!(got.envelopes[i] == expected.envelopes[i])) return label + "envelope " + std::to_string(i) + " differs";
    }
  }
  return {};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto problem = check_pipe_frames({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
