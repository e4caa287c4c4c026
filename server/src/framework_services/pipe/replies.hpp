#pragma once
// The last step of every framework pipe method: its outcome, a record or a pipe error, becomes
// the one reply envelope to the requesting worker. A record that cannot be written as JSON is
// answered with "protocol.encodeFailed" and the writer's text.

#include <expected>
#include <string>

#include "framework_services/search/search_error.hpp"
#include "pipe/envelope.hpp"
#include "pipe/envelope_replies.hpp"
#include "request_types/pipe_error.hpp"
#include "request_types/reply.hpp"
#include "zov/core/json.hpp"

namespace zov::server::framework {

pipe::PipeError encode_failed(std::string text);

// The `search.` code of the error's kind; only io and failed are worth a retry.
pipe::PipeError search_error_to_pipe_error(const search::SearchError& error);

// A record that writes its own MessagePack: `msgpack::Packed pack_reply() const`.
template <class T>
concept PackedReplyRecord = requires(const T& record) {
  { record.pack_reply() } -> std::same_as<msgpack::Packed>;
};

// A JSON value is sent as it is; a record through its writer.
template <class Record>
pipe::PipeEnvelope encode_reply(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                const std::expected<Record, pipe::PipeError>& outcome) {
  if (!outcome) return pipe::pipe_error_reply(request, local, outcome.error());
  if constexpr (PackedReplyRecord<Record>) {
    return pipe::pipe_packed_result_reply(request, local, outcome->pack_reply());
  } else {
    auto written = records::reply_json(*outcome);
    if (!written) return pipe::pipe_error_reply(request, local, encode_failed(written.error().message()));
    return pipe::pipe_result_reply(request, local, std::move(*written));
  }
}

// The envelope values a request record may take over when it leaves them out.
records::EnvelopeContext envelope_context(const pipe::PipeEnvelope& request);

}  // namespace zov::server::framework
