#pragma once
// The workbench adapter's records ("messagepack-v1"): one MessagePack value each, back to back with
// nothing between them, at most 32 MiB, 1,000,000 nodes and 64 levels each.

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_zov/values/msgpack_codec.hpp"
#include "code_zov/values/whole_value_decoder.hpp"

namespace zov::worker {

inline constexpr const char* kTruncatedRecord = "Truncated WBA pipe record at EOF";

Result<std::string> wba_encode(const ServiceValue& value);

// Cuts the adapter's output, delivered in arbitrary chunks, back into records. A decode failure
// breaks the stream for good: every later feed fails the same way.
class WbaStreamDecoder {
 public:
  // The records this chunk completes, in stream order.
  Result<std::vector<ServiceValue>> feed(std::string_view chunk);

  // The same, each handed to `sink.whole(bytes, consumed)` as it completes, which decodes the record
  // at the front of `bytes` into the sink's own form (std::expected<void, DecodeFailure>, `incomplete`
  // when the bytes end inside it). A record cut by a chunk's end is checked as its pieces arrive,
  // so that a fault fails the feed that brings it, and kept until its last byte. A failure of the
  // sink's own breaks the stream with "record conversion failed". When another feed holds the
  // stream, `sink.wait(lock)` takes `lock` (a sink that holds a lock of its own gives it up meanwhile).
  template <class Sink>
  Result<void> feed(std::string_view chunk, Sink& sink);

  // Whether bytes of an unfinished record (or of a broken stream) are held.
  bool holds_partial_record();

  // How many bytes of an unfinished record are held; nullopt while a feed is under way (the caller
  // may hold a lock that feed needs).
  std::optional<std::size_t> held_bytes();

 private:
  Result<void> broken(Error error) {
    broken_ = error;
    return fail(std::move(error));
  }

  Result<void> refused(const DecodeFailure& failure) {
    return broken(Error(failure.kind == DecodeFailure::Kind::builder ? "record conversion failed" : failure.text));
  }

  std::mutex mu_;
  // Checks a record that goes on past a chunk, keeping its place, while `record_` keeps its bytes.
  ValueDecoder checker_{{kFrameByteLimit}, false};
  std::string record_;
  std::optional<Error> broken_;
};

template <class Sink>
Result<void> WbaStreamDecoder::feed(std::string_view chunk, Sink& sink) {
  if (chunk.empty()) return {};
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) sink.wait(lock);
  if (broken_) return fail(*broken_);
  while (!chunk.empty()) {
    std::size_t used = 0;
    if (!checker_.started()) {
      auto whole = sink.whole(chunk, used);
      if (whole) {
        chunk.remove_prefix(used);
        continue;
      }
      if (whole.error().kind != DecodeFailure::Kind::incomplete) return refused(whole.error());
      // The record goes on past this chunk: checked from its first byte as its pieces come, so
      // that each piece is looked at once, and decoded whole after its last.
    }
    auto fed = checker_.feed(chunk);
    if (!fed) return broken(fed.error());
    const std::size_t taken = *fed ? **fed : chunk.size();
    // Room for what the record has declared so far (a long payload is not copied again each time
    // the buffer would double), and at least twice as much as before.
    const std::size_t room = std::max(record_.size() + taken, checker_.declared_bytes());
    if (record_.capacity() < room) record_.reserve(std::max(room, 2 * record_.capacity()));
    record_.append(chunk.substr(0, taken));
    chunk.remove_prefix(taken);
    if (!*fed) break;
    checker_.take();
    auto done = sink.whole(record_, used);
    // A long record's room is given back rather than held for the stream's life.
    if (record_.capacity() > (1u << 20)) {
      std::string().swap(record_);
    } else {
      record_.clear();
    }
    if (!done) return refused(done.error());
  }
  return {};
}

}  // namespace zov::worker
