#pragma once
// The worker's port answers only requests carrying its own token, which the server gave it at launch
// and adds to everything it forwards: nothing else on the machine reaches the app.

#include <string>

#include "zov/http/handler.hpp"

namespace zov::worker {

// The token in `x-framework-key` or `Authorization: Bearer`, compared in constant time; 401 without it.
http::Layer token_gate(std::string token);

}  // namespace zov::worker
