#pragma once
// Service values to JSON and back, for the observer of the server's velmor hub.

#include "code_zov/values/service_value.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::worker {

// Fails on the kinds JSON cannot hold (bytes, text that is not UTF-8, extensions), naming the kind;
// NaN and the infinities become null; a repeated map key keeps its last value.
Result<Json> service_value_to_json(const ServiceValue& value);

// Objects keep the order the JSON value holds its members in.
ServiceValue service_value_from_json(const Json& value);

}  // namespace zov::worker
