#pragma once
// Request tracing: a debug event when a request starts and when its response is ready,
// and an error event for responses with status 500 or above.

#include <string>

#include "zov/http/handler.hpp"

namespace zov::http {

Layer trace_layer(std::string target);

}  // namespace zov::http
