#pragma once
// Arguments of the Bridge methods: binding positional and keyword arguments to the parameter list,
// and converting each argument by its kind. Every failure sets an interpreter exception and gives
// nothing; conversions need the interpreter lock.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_zov/values/service_value.hpp"

namespace zov::worker {

// Binds a vectorcall's arguments to `names`, all required, positional or keyword. `qualname` names
// the method in call errors, as the interpreter words them ("Bridge.shell_get() missing 1 required
// positional argument: 'id'").
bool bind_arguments(std::string_view qualname, std::initializer_list<const char*> names, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

std::optional<std::string> text_arg(const char* name, PyObject* object);
// str, bytes or os.PathLike: the path's bytes as the operating system takes them.
std::optional<std::string> path_arg(const char* name, PyObject* object);
// The outer optional is the failure; the inner one is None.
std::optional<std::optional<std::string>> optional_path_arg(const char* name, PyObject* object);
std::optional<std::optional<std::string>> optional_text_arg(const char* name, PyObject* object);
// bytes or bytearray, or any other sequence of integers 0 to 255; str is refused.
std::optional<std::string> bytes_arg(const char* name, PyObject* object);
std::optional<std::uint64_t> u64_arg(const char* name, PyObject* object);
std::optional<std::uint16_t> u16_arg(const char* name, PyObject* object);
// A real bool; 1 or 0 are refused.
std::optional<bool> flag_arg(const char* name, PyObject* object);
std::optional<std::map<std::string, std::string>> text_map_arg(const char* name, PyObject* object);
std::optional<std::vector<std::string>> text_list_arg(const char* name, PyObject* object);
std::optional<ServiceValue> value_arg(PyObject* object);

}  // namespace zov::worker
