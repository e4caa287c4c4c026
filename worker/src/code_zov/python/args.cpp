/*
 * Turns the arguments of a vectorcall into C++ values. bind_arguments first puts the passed
 * objects, still borrowed, into one slot per parameter; the converters then check one slot each
 * and copy its contents out. The integer and byte converters share the range check in
 * unsigned_arg. An empty result means that an exception is set, so the caller has to stop there
 * and let the interpreter raise it.
 */
#include "code_zov/python/args.hpp"

#include "code_zov/python/gil.hpp"
#include "code_zov/python/value_objects.hpp"

namespace zov::worker {
namespace {

// TypeError "argument '<name>': <reason>".
template <class T>
std::optional<T> refuse(const char* name, const std::string& reason) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, reason.c_str());
  return std::nullopt;
}

std::string type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

// A text with no UTF-8 form, such as one holding a lone surrogate, gives an empty string.
std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  return utf8 == nullptr ? std::string() : std::string(utf8, static_cast<std::size_t>(size));
}

// Gives 'a' for one name, 'a' and 'b' for two, and 'a', 'b', and 'c' for three, with the comma
// before the last "and" only from three names on.
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// An int converted to an unsigned value of at most `max`; OverflowError outside it.
std::optional<std::uint64_t> unsigned_arg(const char* name, PyObject* object, std::uint64_t max) {
  // bool is a subclass of int, so True passes here as 1. A float is refused, not rounded.
  if (!PyLong_Check(object))
    return refuse<std::uint64_t>(name, "'" + type_name(object) + "' object cannot be interpreted as an integer");
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  // The error value equals the largest 64-bit number, so only a set exception tells a failure from
  // a valid 18446744073709551615. Negative numbers fail here, with the interpreter's own
  // OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  if (value > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::nullopt;
  }
  return value;
}

}  // namespace

// `out` needs room for as many pointers as there are names. They are borrowed from the call's
// arguments, and after a failure the slots may be partly filled.
bool bind_arguments(std::string_view qualname, std::initializer_list<const char*> names, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const std::string qual(qualname);
  const auto count = static_cast<Py_ssize_t>(names.size());
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd were given", qual.c_str(), count,
                 count == 1 ? "" : "s", nargs);
    return false;
  }
  // Null marks a parameter not yet given; both the duplicate and the missing check below rely on
  // it.
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    const std::string keyword = utf8_of(PyTuple_GET_ITEM(kwnames, k));
    Py_ssize_t index = 0;
    for (const char* name : names) {
      if (keyword == name) break;
      ++index;
    }
    if (index == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", qual.c_str(), keyword.c_str());
      return false;
    }
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", qual.c_str(), keyword.c_str());
      return false;
    }
    // Keyword values follow the positional ones in `args`. With names (id, cols), one positional
    // argument and the keyword cols, k is 0 and slot 1 gets args[1].
    out[index] = args[nargs + k];
  }
  std::vector<std::string> missing;
  Py_ssize_t index = 0;
  for (const char* name : names)
    if (out[index++] == nullptr) missing.emplace_back(name);
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", qual.c_str(), missing.size(),
                 missing.size() == 1 ? "" : "s", name_list(missing).c_str());
    return false;
  }
  return true;
}

// The size comes from the interpreter, so a text with null characters inside is kept whole. A text
// that cannot be encoded keeps the interpreter's exception.
std::optional<std::string> text_arg(const char* name, PyObject* object) {
  if (!PyUnicode_Check(object))
    return refuse<std::string>(name, "'" + type_name(object) + "' object is not an instance of 'str'");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::string> path_arg(const char* name, PyObject* object) {
  PyObject* converted = nullptr;
  if (PyUnicode_FSConverter(object, &converted) == 0) {
    // Only a TypeError is reworded to name the argument. Others, such as the ValueError for a null
    // character inside the path, go on as they are.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return refuse<std::string>(name, "expected str, bytes or os.PathLike object, not " + type_name(object));
    }
    return std::nullopt;
  }
  // The converter hands over a new reference; this owner releases it on return, after the bytes
  // have been copied.
  PyRef bytes = PyRef::steal(converted);
  return std::string(PyBytes_AS_STRING(converted), static_cast<std::size_t>(PyBytes_GET_SIZE(converted)));
}

std::optional<std::optional<std::string>> optional_path_arg(const char* name, PyObject* object) {
  // Returns a filled outer optional around an empty inner one, so None is told apart from a
  // failure.
  if (object == Py_None) return std::optional<std::string>();
  auto path = path_arg(name, object);
  if (!path) return std::nullopt;
  return std::optional<std::string>(std::move(*path));
}

std::optional<std::optional<std::string>> optional_text_arg(const char* name, PyObject* object) {
  if (object == Py_None) return std::optional<std::string>();
  auto text = text_arg(name, object);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

std::optional<std::string> bytes_arg(const char* name, PyObject* object) {
  if (PyBytes_Check(object))
    return std::string(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
  if (PyByteArray_Check(object))
    return std::string(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
  // A str is itself a sequence, so it has to be refused before the general test below.
  if (PyUnicode_Check(object)) return refuse<std::string>(name, "a str is not a sequence of bytes");
  if (!PySequence_Check(object))
    return refuse<std::string>(name, "'" + type_name(object) + "' object is not a sequence of bytes");
  // A list or tuple is used as it is, and other sequences are first copied into a list. The items
  // read from it are borrowed, so `items` must live through the loop.
  PyRef items = PyRef::steal(PySequence_Fast(object, "expected a sequence"));
  if (!items) return std::nullopt;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // An item of 256 raises OverflowError and a non-integer TypeError; either one fails the whole
    // argument.
    auto byte = unsigned_arg(name, PySequence_Fast_GET_ITEM(items.get(), i), 255);
    if (!byte) return std::nullopt;
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

std::optional<std::uint64_t> u64_arg(const char* name, PyObject* object) {
  // The limit is the type's own maximum, so a number too large is already caught by the
  // interpreter's conversion.
  return unsigned_arg(name, object, UINT64_MAX);
}

std::optional<std::uint16_t> u16_arg(const char* name, PyObject* object) {
  auto value = unsigned_arg(name, object, UINT16_MAX);
  if (!value) return std::nullopt;
  // The cast loses nothing, since 65536 and above were refused before it.
  return static_cast<std::uint16_t>(*value);
}

std::optional<bool> flag_arg(const char* name, PyObject* object) {
  if (!PyBool_Check(object))
    return refuse<bool>(name, "'" + type_name(object) + "' object is not an instance of 'bool'");
  // There are just two bool objects, so comparing the pointer is enough.
  return object == Py_True;
}

std::optional<std::map<std::string, std::string>> text_map_arg(const char* name, PyObject* object) {
  if (!PyDict_Check(object))
    return refuse<std::map<std::string, std::string>>(
        name, "'" + type_name(object) + "' object is not an instance of 'dict'");
  std::map<std::string, std::string> out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  // Key and value are borrowed and the dict must not change during the walk; text_arg only reads
  // them. The result is ordered by key, not by insertion.
  while (PyDict_Next(object, &position, &key, &value)) {
    auto k = text_arg(name, key);
    if (!k) return std::nullopt;
    auto v = text_arg(name, value);
    if (!v) return std::nullopt;
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

std::optional<std::vector<std::string>> text_list_arg(const char* name, PyObject* object) {
  // Without this test a str would pass as a sequence and be split into its characters.
  if (PyUnicode_Check(object)) return refuse<std::vector<std::string>>(name, "a str is not a list of texts");
  if (!PySequence_Check(object))
    return refuse<std::vector<std::string>>(name, "'" + type_name(object) + "' object is not a sequence");
  PyRef items = PyRef::steal(PySequence_Fast(object, "expected a sequence"));
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    auto text = text_arg(name, PySequence_Fast_GET_ITEM(items.get(), i));
    // One item that is not a str fails the whole list, and the texts gathered so far are dropped.
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

// Takes no argument name, so an error here is not worded by refuse() as in the other converters.
std::optional<ServiceValue> value_arg(PyObject* object) { return object_to_service_value(object); }

}  // namespace zov::worker
