#pragma once
// How errors cross the interpreter boundary: native failures become exceptions, exceptions become
// native errors.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

#include "zov/core/error.hpp"

namespace zov::worker {

// The pending exception, cleared, as "<qualified type name>: <str(exception)>" (or ": <exception
// str() failed>" when str fails). Needs the interpreter lock and a pending exception.
Error take_python_error();

// RuntimeError whose text is the error's own message (not its causes). Returns nullptr for the
// caller to hand back to the interpreter.
PyObject* raise_runtime_error(const Error& error);

// Fatal faults inside a method (a C++ exception, a lock left broken): an exception derived from
// BaseException, not Exception, so that ordinary handlers of the app do not swallow it.
PyObject* raise_native_fault(std::string_view text);

// OSError(errno, "<strerror> (os error N)", path): the interpreter picks the matching subclass.
PyObject* raise_os_error_at(int errnum, std::string_view path);
// The OSError subclass that matches `errnum`, with `text` as its one argument.
PyObject* raise_os_error_kind(int errnum, std::string_view text);

// The exception type's qualified name, for texts of the form "<name>: <message>".
std::string exception_type_name(PyObject* type);

}  // namespace zov::worker
