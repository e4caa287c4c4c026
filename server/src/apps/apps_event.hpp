#pragma once
// One event on the apps event channel, which carries every app change to the browsers' streams.

#include <string>

#include "zov/core/json.hpp"

namespace zov::server {

struct AppsEvent {
  std::string type;
  Json payload;
};

inline constexpr std::size_t kAppsEventCapacity = 64;

}  // namespace zov::server
