#pragma once
// Fresh random identifiers: the server's instance id, and the ids of deliveries and debug sessions.

#include <string>

#include "zov/core/error.hpp"

namespace zov::server {

// 32 lowercase hexadecimal digits from 16 fresh random bytes.
Result<std::string> generate_instance_id();

}  // namespace zov::server
