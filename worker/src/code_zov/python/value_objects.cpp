#include "code_zov/python/value_objects.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "code_zov/python/gil.hpp"
#include "code_zov/values/whole_value_decoder.hpp"
#include "zov/core/utf8.hpp"

namespace zov::worker {
namespace {

constexpr const char* kBudget = "native value budget exceeded";

struct ToValue {
  std::size_t nodes;

  std::optional<ServiceValue> convert(PyObject* object, std::size_t depth) {
    if (depth > kMaxNesting || nodes == 0) {
      PyErr_SetString(PyExc_ValueError, kBudget);
      return std::nullopt;
    }
    --nodes;
    if (object == Py_None) return ServiceValue();
    if (PyBool_Check(object)) return ServiceValue(object == Py_True);
    if (PyLong_Check(object)) return integer(object);
    if (PyFloat_Check(object)) {
      const double d = PyFloat_AsDouble(object);
      if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
      return ServiceValue(d);
    }
    if (PyUnicode_Check(object)) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
      if (utf8 == nullptr) return std::nullopt;
      return ServiceValue(std::string(utf8, static_cast<std::size_t>(size)));
    }
    if (PyBytes_Check(object))
      return ServiceValue(
          Binary{std::string(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)))});
    if (PyList_Check(object) || PyTuple_Check(object)) return sequence(object, depth);
    if (PyDict_Check(object)) return mapping(object, depth);
    PyErr_SetString(PyExc_TypeError, "unsupported service value (expected structural builtins)");
    return std::nullopt;
  }

  std::optional<ServiceValue> integer(PyObject* object) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) {
      if (n == -1 && PyErr_Occurred()) return std::nullopt;
      return ServiceValue(static_cast<std::int64_t>(n));
    }
    if (overflow < 0) {
      (void)PyLong_AsLongLong(object);  // sets the interpreter's own OverflowError
      return std::nullopt;
    }
    const unsigned long long u = PyLong_AsUnsignedLongLong(object);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return ServiceValue(static_cast<std::uint64_t>(u));
  }

  std::optional<ServiceValue> sequence(PyObject* object, std::size_t depth) {
    const bool list = PyList_Check(object);
    const Py_ssize_t size = list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object);
    ValueArray items;
    items.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(size, 1024)));
    // Converting runs no code of the app's, so the sequence cannot change meanwhile.
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i);
      auto converted = convert(item, depth + 1);
      if (!converted) return std::nullopt;
      items.push_back(std::move(*converted));
    }
    return ServiceValue(std::move(items));
  }

  std::optional<ServiceValue> mapping(PyObject* object, std::size_t depth) {
    ValueMap entries;
    entries.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(PyDict_Size(object), 1024)));
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(object, &position, &key, &item)) {
      if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "map keys must be strings");
        return std::nullopt;
      }
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
      if (utf8 == nullptr) return std::nullopt;
      auto converted = convert(item, depth + 1);
      if (!converted) return std::nullopt;
      entries.emplace_back(std::string(utf8, static_cast<std::size_t>(size)), std::move(*converted));
    }
    return ServiceValue(std::move(entries));
  }
};

// A long conversion gives the interpreter lock up about this often, and stays off it long enough
// for a waiting thread to wake and take it: each release wakes a waiter, and one that wakes to find
// the lock taken again waits a whole switch interval (5 ms) before it asks again.
constexpr auto kPauseEvery = std::chrono::milliseconds(2);
constexpr auto kHandOver = std::chrono::microseconds(50);
// Objects made between two looks at the clock.
constexpr std::size_t kObjectsPerLook = 1024;
// Payloads from this size on are copied with the interpreter lock given up.
constexpr std::size_t kLongPayload = 1024 * 1024;

bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct ToObject {
  std::size_t nodes;
  // Given for a value of any size (an adapter record): short texts are shared and keys interned,
  // and the interpreter lock is given up now and then, and for each long payload's copy, so that
  // the app's other threads run on meanwhile. A list is kept from the collector until it is whole,
  // as no other thread may see its empty slots.
  ObjectDecoder* shared = nullptr;
  std::size_t until_look = kObjectsPerLook;
  std::chrono::steady_clock::time_point last_pause = std::chrono::steady_clock::now();

  void pause_now_and_then() {
    if (shared == nullptr || --until_look > 0) return;
    until_look = kObjectsPerLook;
    if (std::chrono::steady_clock::now() - last_pause < kPauseEvery) return;
    without_gil([] { std::this_thread::sleep_for(kHandOver); });
    last_pause = std::chrono::steady_clock::now();
  }

  bool long_payload(const std::string& bytes) const { return shared != nullptr && bytes.size() >= kLongPayload; }

  PyObject* binary(const std::string& bytes) {
    PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes.size()));
    if (made == nullptr) return nullptr;
    // No other thread knows of the object yet.
    auto copy = [&] { std::memcpy(PyBytes_AS_STRING(made), bytes.data(), bytes.size()); };
    if (long_payload(bytes)) {
      without_gil(copy);
    } else {
      copy();
    }
    return made;
  }

  PyObject* text(const std::string& s, bool key) {
    if (shared == nullptr) return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    if (long_payload(s)) {
      // Made as ASCII, then filled without the lock when it is; decoded under it otherwise.
      PyRef made = PyRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
      if (!made) return nullptr;
      const bool ascii = without_gil([&] {
        if (!is_ascii(s)) return false;
        std::memcpy(PyUnicode_1BYTE_DATA(made.get()), s.data(), s.size());
        return true;
      });
      if (ascii) return made.release();
    }
    bool invalid = false;
    PyObject* made = shared->text(s, invalid, key);
    if (invalid) PyErr_SetString(PyExc_ValueError, "invalid UTF-8");
    return made;
  }

  PyObject* convert(const ServiceValue& value, std::size_t depth) {
    if (depth > kMaxNesting || nodes == 0) {
      PyErr_SetString(PyExc_ValueError, kBudget);
      return nullptr;
    }
    --nodes;
    pause_now_and_then();
    struct Visit {
      ToObject& self;
      std::size_t depth;
      PyObject* operator()(std::monostate) const { Py_RETURN_NONE; }
      PyObject* operator()(bool b) const { return PyBool_FromLong(b ? 1 : 0); }
      PyObject* operator()(std::uint64_t n) const { return PyLong_FromUnsignedLongLong(n); }
      PyObject* operator()(std::int64_t n) const { return PyLong_FromLongLong(n); }
      PyObject* operator()(float f) const { return PyFloat_FromDouble(f); }
      PyObject* operator()(double d) const { return PyFloat_FromDouble(d); }
      PyObject* operator()(const std::string& s) const { return self.text(s, false); }
      PyObject* operator()(const InvalidText&) const {
        PyErr_SetString(PyExc_ValueError, "invalid UTF-8");
        return nullptr;
      }
      PyObject* operator()(const Binary& b) const { return self.binary(b.bytes); }
      PyObject* operator()(const Extension&) const {
        PyErr_SetString(PyExc_TypeError, "MessagePack extension values unsupported");
        return nullptr;
      }
      PyObject* operator()(const ValueArray& items) const {
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
        if (!list) return nullptr;
        if (self.shared != nullptr) PyObject_GC_UnTrack(list.get());
        for (std::size_t i = 0; i < items.size(); ++i) {
          PyObject* item = self.convert(items[i], depth + 1);
          if (item == nullptr) return nullptr;
          PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        if (self.shared != nullptr) PyObject_GC_Track(list.get());
        return list.release();
      }
      PyObject* operator()(const ValueMap& entries) const {
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& [key, item] : entries) {
          PyRef name = PyRef::steal(self.text(key, true));
          if (!name) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "map keys must be strings");
            return nullptr;
          }
          const int present = PyDict_Contains(dict.get(), name.get());
          if (present < 0) return nullptr;
          if (present == 1) {
            PyErr_SetString(PyExc_ValueError, "duplicate map key");
            return nullptr;
          }
          PyRef converted = PyRef::steal(self.convert(item, depth + 1));
          if (!converted || PyDict_SetItem(dict.get(), name.get(), converted.get()) != 0) return nullptr;
        }
        return dict.release();
      }
    };
    return std::visit(Visit{*this, depth}, value.value);
  }
};

// Interpreter objects from WholeValueDecoder.
struct ObjectBuilder {
  ObjectDecoder& decoder;

  struct List {
    PyRef list;
    Py_ssize_t filled = 0;
    bool sized = false;  // made at its full count: items are placed, not appended
  };
  using Value = PyRef;
  using Key = PyRef;
  static bool ok(const PyRef& object) { return static_cast<bool>(object); }
  static bool ok(const List& list) { return static_cast<bool>(list.list); }

  PyRef nil() { return PyRef::borrow(Py_None); }
  PyRef boolean(bool b) { return PyRef::borrow(b ? Py_True : Py_False); }
  PyRef unsigned_integer(std::uint64_t n) { return PyRef::steal(PyLong_FromUnsignedLongLong(n)); }
  PyRef signed_integer(std::int64_t n) { return PyRef::steal(PyLong_FromLongLong(n)); }
  PyRef float32(float f) { return PyRef::steal(PyFloat_FromDouble(f)); }
  PyRef float64(double d) { return PyRef::steal(PyFloat_FromDouble(d)); }
  PyRef binary(std::string_view bytes) {
    return PyRef::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  }
  PyRef text(std::string_view bytes, bool& invalid) { return PyRef::steal(decoder.text(bytes, invalid, false)); }
  PyRef key(std::string_view bytes, bool& invalid) { return PyRef::steal(decoder.text(bytes, invalid, true)); }

  // A count that the remaining bytes cannot hold is not allocated up front: the value fails
  // before its end, so its list grows item by item until then.
  List begin_array(std::uint64_t count, std::size_t room) {
    const bool sized = room == count;
    return List{PyRef::steal(PyList_New(sized ? static_cast<Py_ssize_t>(count) : 0)), 0, sized};
  }
  bool push(List& items, PyRef item) {
    if (!items.sized) return PyList_Append(items.list.get(), item.get()) == 0;
    PyList_SET_ITEM(items.list.get(), items.filled++, item.release());
    return true;
  }
  PyRef end_array(List items) { return std::move(items.list); }
  PyRef begin_map(std::uint64_t, std::size_t room) {
    return PyRef::steal(room > 5 ? _PyDict_NewPresized(static_cast<Py_ssize_t>(room)) : PyDict_New());
  }
  int has_key(const PyRef& entries, const PyRef& name) { return PyDict_Contains(entries.get(), name.get()); }
  int set(PyRef& entries, PyRef name, PyRef item) {
    const Py_ssize_t before = PyDict_GET_SIZE(entries.get());
    if (PyDict_SetItem(entries.get(), name.get(), item.get()) != 0) return -1;
    return PyDict_GET_SIZE(entries.get()) > before;
  }
  PyRef end_map(PyRef entries) { return entries; }
};

// What tells short texts apart: two words that cover every byte of a text up to 16 bytes (the
// first and last eight, four, or three single bytes) and the length.
struct TextPrint {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::size_t size = 0;
  bool operator==(const TextPrint&) const = default;
};

TextPrint text_print(std::string_view bytes) {
  TextPrint print{0, 0, bytes.size()};
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  if (n >= 8) {
    std::memcpy(&print.head, p, 8);
    std::memcpy(&print.tail, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    print.head = head;
    print.tail = tail;
  } else if (n > 0) {
    print.head = static_cast<std::uint8_t>(p[0]) | static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[n / 2])) << 8 |
                 static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[n - 1])) << 16;
  }
  return print;
}

std::size_t text_slot(const TextPrint& print, std::size_t slots) {
  const std::uint64_t mixed = (print.head * 0x9E3779B97F4A7C15ull) ^ (print.tail * 0xC2B2AE3D27D4EB4Full) ^ print.size;
  return static_cast<std::size_t>(mixed ^ (mixed >> 29)) & (slots - 1);
}

}  // namespace

ObjectDecoder::ObjectDecoder() = default;

ObjectDecoder::~ObjectDecoder() {
  for (const Slot& slot : slots_) Py_XDECREF(slot.text);
}

PyObject* ObjectDecoder::text(std::string_view bytes, bool& invalid, bool key) {
  Slot* slot = nullptr;
  TextPrint print;
  if (bytes.size() <= kShortText) {
    print = text_print(bytes);
    slot = &slots_[text_slot(print, kSlots)];
    if (slot->text != nullptr && slot->head == print.head && slot->tail == print.tail && slot->size == print.size &&
        (bytes.size() <= 16 || std::memcmp(PyUnicode_1BYTE_DATA(slot->text), bytes.data(), bytes.size()) == 0))
      return Py_NewRef(slot->text);
  }
  PyObject* made = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  // Whatever the interpreter's own check says, the bytes are judged by the decoder's rules, so that
  // what is refused does not depend on which decoder read it.
  if (made == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError) || !find_utf8_error(bytes)) return nullptr;
    PyErr_Clear();
    invalid = true;
    return nullptr;
  }
  if (!PyUnicode_IS_ASCII(made)) {
    if (find_utf8_error(bytes)) {
      Py_DECREF(made);
      invalid = true;
      return nullptr;
    }
    return made;
  }
  if (slot != nullptr) {
    // Keys are interned, as python3-msgpack does, which speeds up the app's lookups by literal
    // names; values are only shared, since most of them (names, paths) are seen once.
    if (key) PyUnicode_InternInPlace(&made);
    Py_XSETREF(slot->text, Py_NewRef(made));
    slot->head = print.head;
    slot->tail = print.tail;
    slot->size = print.size;
  }
  return made;
}

std::expected<PyObject*, DecodeFailure> ObjectDecoder::decode(std::string_view bytes, const DecodeBudget& budget,
                                                              std::size_t& consumed) {
  ObjectBuilder builder{*this};
  WholeValueDecoder decoder(builder, bytes, budget);
  auto value = decoder.decode();
  if (!value) return std::unexpected(std::move(value.error()));
  consumed = decoder.consumed();
  return value->release();
}

PyObject* ObjectDecoder::object(const ServiceValue& value, std::size_t budget) {
  ToObject converter{budget, this};
  return converter.convert(value, 0);
}

std::optional<ServiceValue> object_to_service_value(PyObject* object, std::size_t depth, std::size_t budget) {
  ToValue converter{budget};
  return converter.convert(object, depth);
}

PyObject* service_value_to_object(const ServiceValue& value, std::size_t depth, std::size_t budget) {
  ToObject converter{budget};
  return converter.convert(value, depth);
}

}  // namespace zov::worker
