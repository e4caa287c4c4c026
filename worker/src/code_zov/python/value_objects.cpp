#include "code_zov/python/value_objects.hpp"

#include "code_zov/python/gil.hpp"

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

struct ToObject {
  std::size_t nodes;

  PyObject* convert(const ServiceValue& value, std::size_t depth) {
    if (depth > kMaxNesting || nodes == 0) {
      PyErr_SetString(PyExc_ValueError, kBudget);
      return nullptr;
    }
    --nodes;
    struct Visit {
      ToObject& self;
      std::size_t depth;
      PyObject* operator()(std::monostate) const { Py_RETURN_NONE; }
      PyObject* operator()(bool b) const { return PyBool_FromLong(b ? 1 : 0); }
      PyObject* operator()(std::uint64_t n) const { return PyLong_FromUnsignedLongLong(n); }
      PyObject* operator()(std::int64_t n) const { return PyLong_FromLongLong(n); }
      PyObject* operator()(float f) const { return PyFloat_FromDouble(f); }
      PyObject* operator()(double d) const { return PyFloat_FromDouble(d); }
      PyObject* operator()(const std::string& s) const {
        return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
      }
      PyObject* operator()(const InvalidText&) const {
        PyErr_SetString(PyExc_ValueError, "invalid UTF-8");
        return nullptr;
      }
      PyObject* operator()(const Binary& b) const {
        return PyBytes_FromStringAndSize(b.bytes.data(), static_cast<Py_ssize_t>(b.bytes.size()));
      }
      PyObject* operator()(const Extension&) const {
        PyErr_SetString(PyExc_TypeError, "MessagePack extension values unsupported");
        return nullptr;
      }
      PyObject* operator()(const ValueArray& items) const {
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < items.size(); ++i) {
          PyObject* item = self.convert(items[i], depth + 1);
          if (item == nullptr) return nullptr;
          PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
      }
      PyObject* operator()(const ValueMap& entries) const {
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& [key, item] : entries) {
          PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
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

}  // namespace

std::optional<ServiceValue> object_to_service_value(PyObject* object, std::size_t depth, std::size_t budget) {
  ToValue converter{budget};
  return converter.convert(object, depth);
}

PyObject* service_value_to_object(const ServiceValue& value, std::size_t depth, std::size_t budget) {
  ToObject converter{budget};
  return converter.convert(value, depth);
}

}  // namespace zov::worker
