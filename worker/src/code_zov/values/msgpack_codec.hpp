#pragma once
// The bounded MessagePack forms of service values: an encoder into buffers that refuse to grow past
// their limit, and a decoder bounded by bytes, nodes and nesting that refuses the parts of
// MessagePack the system does not use.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "code_zov/values/service_value.hpp"
#include "zov/core/error.hpp"

namespace zov::worker {

inline constexpr std::size_t kFrameByteLimit = 33'554'432;

inline constexpr const char* kEncodeFailed = "error while writing multi-byte MessagePack value";
inline constexpr const char* kUnexpectedEnd = "failed to fill whole buffer";
inline constexpr const char* kDepthOrNodes = "value depth/node budget exceeded";
inline constexpr const char* kByteLimit = "frame byte limit exceeded";
inline constexpr const char* kContainerBudget = "container node budget exceeded";

// A byte buffer with a fixed capacity and the text its overflow fails with.
struct BoundedBuffer {
  std::string bytes;
  std::size_t limit;
  const char* overflow_text;
};

BoundedBuffer pipe_frame_buffer();  // 32 MiB, "pipe frame too large"

// The length of the value's MessagePack encoding.
std::size_t encoded_size(const ServiceValue& value);

// Appends the value's shortest MessagePack form, or fails with kEncodeFailed caused by the buffer's
// own text when the buffer would pass its limit (a buffer that failed is discarded by its owner).
Result<void> write_service_value(BoundedBuffer& buffer, const ServiceValue& value);

struct DecodeBudget {
  std::size_t bytes;
  std::size_t nodes = kNodeBudget;
  std::size_t depth = 0;  // nesting level of the top value
};

// Decodes one value at a time from bytes that arrive in pieces. Each rule is checked as soon as
// the bytes that decide it are there (a declared length or count that cannot fit fails before its
// content arrives), so the outcome does not depend on how the bytes were cut.
class ValueDecoder {
 public:
  // A decoder that does not keep values only checks them: take() then gives nil, and it holds no
  // more than the keys of the maps still open and the text being read.
  explicit ValueDecoder(DecodeBudget budget, bool keep_values = true);

  // Takes bytes of the current value from the front of `chunk`. Gives how many bytes finished it
  // (take() then gives the value), nullopt when all of `chunk` was taken and the value goes on, or
  // the error, after which the decoder must not be fed again.
  std::expected<std::optional<std::size_t>, Error> feed(std::string_view chunk);

  // Some byte of the current value has been taken.
  bool started() const { return started_; }

  // Bytes of the current value taken or declared so far (a payload counts once its length is
  // read): the least the whole value can take.
  std::size_t declared_bytes() const { return budget_.bytes - bytes_left_; }

  // The finished value; the decoder then starts the next one with fresh budgets.
  ServiceValue take();

 private:
  enum class Phase { marker, header, payload, done };

  struct Frame {
    ServiceValue container;   // a ValueArray or a ValueMap
    std::uint64_t remaining;  // items still to come; a map's keys count as items
    bool is_map;
    bool large;                            // a map whose duplicate check goes through `seen`
    std::optional<std::string> key;        // a map key waiting for its value
    std::unordered_set<std::string> seen;  // the keys of a large map so far
  };

  void reset();
  std::expected<void, Error> expect_item();
  std::expected<void, Error> on_marker(std::uint8_t marker);
  std::expected<void, Error> on_header();
  std::expected<void, Error> on_payload();
  std::expected<void, Error> finish_value(ServiceValue value);

  DecodeBudget budget_;
  std::size_t bytes_left_ = 0;
  std::size_t nodes_left_ = 0;
  Phase phase_ = Phase::marker;
  bool started_ = false;
  bool item_checked_ = false;  // the budgets of the item whose marker comes next were taken
  char header_[9] = {};
  std::size_t header_have_ = 0;
  std::size_t header_need_ = 0;
  bool keep_values_;
  bool payload_is_text_ = false;
  std::string payload_;  // the payload's bytes, unless it is a binary that is not kept
  std::size_t payload_size_ = 0;
  std::size_t payload_have_ = 0;
  std::vector<Frame> stack_;
  ServiceValue result_;
};

// Decodes the one value at the front of `bytes` (WholeValueDecoder); bytes after it are left to the
// caller (`consumed` tells where it ended). Input that ends inside the value fails with kUnexpectedEnd.
Result<ServiceValue> decode_msgpack_value(std::string_view bytes, DecodeBudget budget, std::size_t* consumed = nullptr);

struct DecodeFailure;
// The same, telling a value cut by the end of `bytes` apart from one the rules refuse.
std::expected<ServiceValue, DecodeFailure> decode_service_value(std::string_view bytes, DecodeBudget budget,
                                                                std::size_t* consumed);

}  // namespace zov::worker
