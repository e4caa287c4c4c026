#pragma once
// Finding one MessagePack frame at the front of a log buffer and observing it as JSON: values JSON
// cannot hold exactly become objects tagged with "$zez".

#include <cstddef>
#include <string_view>
#include <variant>

#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::velmor {

inline constexpr std::size_t kMaxObservationBudget = 1'048'576;

struct ObservedMsgpackFrame {
  Json value;
  std::size_t length = 0;  // bytes of the frame; the next one starts there
};

struct IncompleteFrame {};

using Observation = std::variant<ObservedMsgpackFrame, IncompleteFrame, Error>;

// Looks at no more than `budget` bytes (1 to 1 MiB); bytes after the frame are not read.
Observation observe_msgpack_frame(std::string_view bytes, std::size_t budget);

}  // namespace zov::velmor
