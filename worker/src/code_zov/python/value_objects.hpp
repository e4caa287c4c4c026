#pragma once
// Interpreter objects to service values and back, bounded by nesting and a node budget. Both need
// the interpreter lock.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "code_zov/values/service_value.hpp"

namespace zov::worker {

// Structural builtins only (None, bool, int, float, str, bytes, list, tuple, dict with str keys, and
// their subclasses). On failure an exception is set and nothing is returned.
std::optional<ServiceValue> object_to_service_value(PyObject* object, std::size_t depth = 0,
                                                    std::size_t budget = kNodeBudget);

// A new reference, or nullptr with an exception set.
PyObject* service_value_to_object(const ServiceValue& value, std::size_t depth = 0, std::size_t budget = kNodeBudget);

}  // namespace zov::worker

namespace zov::worker {

struct DecodeFailure;
struct DecodeBudget;

// MessagePack values decoded straight into interpreter objects (WholeValueDecoder's rules). Short
// ASCII texts seen before in its lifetime (map keys above all) are shared rather than made anew.
// Lives and dies with the interpreter lock held.
class ObjectDecoder {
 public:
  ObjectDecoder();
  ~ObjectDecoder();
  ObjectDecoder(const ObjectDecoder&) = delete;
  ObjectDecoder& operator=(const ObjectDecoder&) = delete;

  // The value at the front of `bytes` and how many bytes it took; a `builder` failure has an
  // exception set.
  std::expected<PyObject*, DecodeFailure> decode(std::string_view bytes, const DecodeBudget& budget,
                                                 std::size_t& consumed);

  // A service value as service_value_to_object makes it, its texts shared as decode() shares them.
  // A long one gives the interpreter lock up now and then (and while its long payloads are copied),
  // so other threads may run meanwhile.
  PyObject* object(const ServiceValue& value, std::size_t budget = kNodeBudget);

  // A str of UTF-8 `bytes`, shared when short and ASCII (and interned when a map's `key`); nullptr
  // with `invalid` for bytes that are not UTF-8, nullptr alone (an exception set) on the
  // interpreter's failure.
  PyObject* text(std::string_view bytes, bool& invalid, bool key);

 private:
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::size_t kShortText = 32;
  struct Slot {
    PyObject* text = nullptr;  // an interned ASCII str
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::size_t size = 0;
  };
  Slot slots_[kSlots];
};

}  // namespace zov::worker
