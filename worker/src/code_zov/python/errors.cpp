#include "code_zov/python/errors.hpp"

#include <cerrno>
#include <cstring>

#include "code_zov/python/gil.hpp"
#include "zov/core/os_error.hpp"

namespace zov::worker {
namespace {

std::string text_of(PyObject* object) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

PyObject* os_error_type(int errnum) {
  switch (errnum) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM: return PyExc_PermissionError;
    case EEXIST: return PyExc_FileExistsError;
    case EINTR: return PyExc_InterruptedError;
    case EAGAIN: return PyExc_BlockingIOError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case EPIPE: return PyExc_BrokenPipeError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    default: return PyExc_OSError;
  }
}

}  // namespace

std::string exception_type_name(PyObject* type) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  if (name && PyUnicode_Check(name.get())) return text_of(name.get());
  PyErr_Clear();
  return PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "<unknown>";
}

Error take_python_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return Error("unknown Python error");
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  std::string text = exception_type_name(type) + ": ";
  PyRef str = PyRef::steal(value != nullptr ? PyObject_Str(value) : nullptr);
  if (str) {
    text += text_of(str.get());
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return Error(std::move(text));
}

PyObject* raise_runtime_error(const Error& error) {
  PyErr_SetString(PyExc_RuntimeError, error.message().c_str());
  return nullptr;
}

PyObject* raise_native_fault(std::string_view text) {
  static PyObject* fault = PyErr_NewException("code_zov_worker.NativeFault", PyExc_BaseException, nullptr);
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  PyErr_SetObject(fault != nullptr ? fault : PyExc_SystemError, message.get());
  return nullptr;
}

PyObject* raise_os_error_at(int errnum, std::string_view path) {
  const std::string message = os_error(errnum).message();
  PyRef args =
      PyRef::steal(Py_BuildValue("(is#N)", errnum, message.data(), static_cast<Py_ssize_t>(message.size()),
                                 PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()))));
  if (!args) return nullptr;
  // OSError(errno, strerror, filename) becomes the subclass of that errno.
  PyRef error = PyRef::steal(PyObject_Call(PyExc_OSError, args.get(), nullptr));
  if (!error) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return nullptr;
}

PyObject* raise_os_error_kind(int errnum, std::string_view text) {
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  PyErr_SetObject(os_error_type(errnum), message.get());
  return nullptr;
}

}  // namespace zov::worker
