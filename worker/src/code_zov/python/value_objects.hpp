#pragma once
// Interpreter objects to service values and back, bounded by nesting and a node budget. Both need
// the interpreter lock.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "code_zov/values/service_value.hpp"

namespace zov::worker {

// Structural builtins only (None, bool, int, float, str, bytes, list, tuple, dict with str keys, and
// their subclasses). On failure an exception is set and nothing is returned.
std::optional<ServiceValue> object_to_service_value(PyObject* object, std::size_t depth = 0,
                                                    std::size_t budget = kNodeBudget);

// A new reference, or nullptr with an exception set.
PyObject* service_value_to_object(const ServiceValue& value, std::size_t depth = 0, std::size_t budget = kNodeBudget);

}  // namespace zov::worker
