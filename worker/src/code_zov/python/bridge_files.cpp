// The Bridge methods of file persistence, document writes and terminal logs, and the LogReader class.

#include <climits>

#include "code_zov/files/document_replace.hpp"
#include "code_zov/files/persistence.hpp"
#include "code_zov/files/terminal_log.hpp"
#include "code_zov/python/args.hpp"
#include "code_zov/python/bridge_methods.hpp"
#include "code_zov/python/gil.hpp"

namespace zov::worker {
namespace {

// The Python face of one open TerminalLog. The pointer is raw because tp_alloc hands out zeroed
// memory and runs no C++ constructor; reader_dealloc deletes it. Closing the log leaves the
// TerminalLog in place, so the pointer stays valid for as long as the reader does.
struct LogReaderObject {
  PyObject_HEAD
  TerminalLog* log;
};

// Two shapes of OSError: with_target set, the error is raised from the errno and the caller's
// path; otherwise from the errno and the failure's own text.
PyObject* raise_file_failure(const FileFailure& failure, const std::string& path) {
  if (failure.with_target) return raise_os_error_at(failure.errnum, path);
  return raise_os_error_kind(failure.errnum, failure.text);
}

PyObject* raise_log_failure(const LogFailure& failure) { return raise_os_error_kind(failure.errnum, failure.text); }

// Reads between 1 and kMaxLogRead bytes at most and returns them as a bytes object.
PyObject* read(LogReaderObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("LogReader.read", {"limit"}, args, nargs, kwnames, a)) return nullptr;
  // Any integer outside the bound, a negative one too, is refused alike.
  if (PyLong_Check(a[0])) {
    // An int is tested here first so that a negative or huge one gets the same ValueError as one
    // just past the bound. For 2**70 overflow is 1; for -5 overflow stays 0 and the test for value
    // < 1 refuses it.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(a[0], &overflow);
    // -1 is also what a genuine -1 and an overflow give, so only a pending exception tells a
    // failed conversion.
    if (value == -1 && PyErr_Occurred()) return nullptr;
    if (overflow != 0 || value < 1 || value > static_cast<long long>(kMaxLogRead)) {
      PyErr_SetString(PyExc_ValueError, "invalid terminal log read bound");
      return nullptr;
    }
  }
  auto limit = u64_arg("limit", a[0]);
  if (!limit) return nullptr;
  // Holds the bound for an argument that skipped the int branch above but was still accepted by
  // u64_arg.
  if (*limit < 1 || *limit > kMaxLogRead) {
    PyErr_SetString(PyExc_ValueError, "invalid terminal log read bound");
    return nullptr;
  }
  // The lambda touches C++ values only; the bytes object is made after the interpreter lock is
  // back.
  auto bytes = without_gil([&] { return self->log->read(*limit); });
  if (!bytes) return raise_log_failure(bytes.error());
  return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
}

// Takes an unsigned offset and returns None; a refusal by the log becomes an OSError.
PyObject* seek(LogReaderObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("LogReader.seek", {"offset"}, args, nargs, kwnames, a)) return nullptr;
  auto offset = u64_arg("offset", a[0]);
  if (!offset) return nullptr;
  auto done = without_gil([&] { return self->log->seek(*offset); });
  if (!done) return raise_log_failure(done.error());
  Py_RETURN_NONE;
}

PyObject* close(LogReaderObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_arguments("LogReader.close", {}, args, nargs, kwnames, nullptr)) return nullptr;
  // Only the log is closed here. The TerminalLog itself is freed with the reader.
  without_gil([&] { self->log->close(); });
  Py_RETURN_NONE;
}

// The pair (device, inode), which on a POSIX system tells one file from another even when a path
// has been given to a new file. The casts match the width that "K" reads from the variable
// arguments.
PyObject* identity(PyObject* self, void*) {
  const TerminalLog& log = *reinterpret_cast<LogReaderObject*>(self)->log;
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(log.device()),
                       static_cast<unsigned long long>(log.inode()));
}

PyObject* size(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<LogReaderObject*>(self)->log->size());
}

PyObject* start(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<LogReaderObject*>(self)->log->start());
}

// The functions named here are the ones of this namespace, not the POSIX calls of the same names.
PyMethodDef kReaderMethods[] = {
    ZOV_METHOD(LogReaderObject, "seek", seek, "($self, offset)"),
    ZOV_METHOD(LogReaderObject, "read", read, "($self, limit)"),
    ZOV_METHOD(LogReaderObject, "close", close, "($self)"),
    {nullptr, nullptr, 0, nullptr},
};

// Without setters the attributes are read-only: assigning to one raises AttributeError.
PyGetSetDef kReaderAttributes[] = {
    {"identity", identity, nullptr, nullptr, nullptr},
    {"size", size, nullptr, nullptr, nullptr},
    {"start", start, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void reader_dealloc(PyObject* self) {
  delete reinterpret_cast<LogReaderObject*>(self)->log;  // closes a descriptor still open
  // The same order as for the Bridge: fetch the type, free the object, then give back its
  // reference to the type.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace

// Made once and shared by every reader. create_bridge calls this first, so a failure shows there
// and not in terminal_log_open.
PyTypeObject* log_reader_type() {
  static PyType_Slot slots[] = {
      {Py_tp_methods, kReaderMethods},
      {Py_tp_getset, kReaderAttributes},
      {Py_tp_dealloc, reinterpret_cast<void*>(&reader_dealloc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"LogReader", sizeof(LogReaderObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
  static PyObject* type = PyType_FromSpec(&spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

namespace methods {

// Opens a log by path and returns a LogReader, or None when the open succeeds without yielding a
// log. The Bridge's services play no part, hence the unnamed first parameter.
PyObject* terminal_log_open(BridgeObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.terminal_log_open", {"path"}, args, nargs, kwnames, a)) return nullptr;
  auto path = path_arg("path", a[0]);
  if (!path) return nullptr;
  auto opened = without_gil([&] { return TerminalLog::open(*path); });
  if (!opened) return raise_log_failure(opened.error());
  if (!*opened) Py_RETURN_NONE;
  // Not tested for null: a Bridge exists only after create_bridge has seen this type made.
  PyTypeObject* type = log_reader_type();
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  // Ownership passes to the reader only after the allocation worked; on the early return above,
  // opened still owns the log and frees it.
  reinterpret_cast<LogReaderObject*>(object)->log = opened->release();
  return object;
}

PyObject* persistence_read(BridgeObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.persistence_read", {"path"}, args, nargs, kwnames, a)) return nullptr;
  auto path = path_arg("path", a[0]);
  if (!path) return nullptr;
  // The worker:: prefix matters: a bare name would find this binding in methods, not the file
  // function.
  auto bytes = without_gil([&] { return worker::persistence_read(*path); });
  if (!bytes) return raise_file_failure(bytes.error(), *path);
  return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
}

// Arguments are converted in order and the first bad one ends the call, so nothing is written
// unless all five are valid.
PyObject* persistence_write(BridgeObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!bind_arguments("Bridge.persistence_write",
                      {"path", "payload", "temporary_path", "temporary_prefix", "temporary_suffix"}, args, nargs,
                      kwnames, a))
    return nullptr;
  auto path = path_arg("path", a[0]);
  if (!path) return nullptr;
  auto payload = bytes_arg("payload", a[1]);
  if (!payload) return nullptr;
  // The result has two levels: an empty outer one means a Python error is set, an empty inner one
  // means the caller passed None. The same holds for temporary_prefix.
  auto temporary_path = optional_path_arg("temporary_path", a[2]);
  if (!temporary_path) return nullptr;
  auto temporary_prefix = optional_text_arg("temporary_prefix", a[3]);
  if (!temporary_prefix) return nullptr;
  auto temporary_suffix = text_arg("temporary_suffix", a[4]);
  if (!temporary_suffix) return nullptr;
  auto written = without_gil([&] {
    return worker::persistence_write(*path, *payload, *temporary_path, *temporary_prefix, *temporary_suffix);
  });
  if (!written) return raise_file_failure(written.error(), *path);
  Py_RETURN_NONE;
}

namespace {

// A descriptor number: a non-negative int.
std::optional<int> descriptor_arg(const char* name, PyObject* object) {
  auto value = u64_arg(name, object);
  if (!value) return std::nullopt;
  // Without this test the cast could wrap: 4294967196 would become -100 with a 32-bit int.
  if (*value > static_cast<std::uint64_t>(INT_MAX)) {
    PyErr_Format(PyExc_ValueError, "%s is not a descriptor", name);
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

// Gives the outcome's name as Python code sees it. There is no default case, so a new ReplaceKind
// needs its own line here.
PyObject* kind_text(ReplaceKind kind) {
  switch (kind) {
    case ReplaceKind::written: return PyUnicode_FromString("written");
    case ReplaceKind::base_mismatch: return PyUnicode_FromString("base_mismatch");
    case ReplaceKind::in_place: return PyUnicode_FromString("in_place");
    case ReplaceKind::not_regular: return PyUnicode_FromString("not_regular");
    case ReplaceKind::not_writable: return PyUnicode_FromString("not_writable");
  }
  return nullptr;
}

}  // namespace

// (kind, sha256 or None, size, mtime in ns, errno of a failed chmod or 0); OSError when the write
// fails.
PyObject* document_replace(BridgeObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[6];
  if (!bind_arguments("Bridge.document_replace", {"dir_fd", "name", "temp_name", "data", "base_sha256", "new_mode"},
                      args, nargs, kwnames, a))
    return nullptr;
  auto dir_fd = descriptor_arg("dir_fd", a[0]);
  if (!dir_fd) return nullptr;
  auto name = path_arg("name", a[1]);
  if (!name) return nullptr;
  auto temp_name = path_arg("temp_name", a[2]);
  if (!temp_name) return nullptr;
  auto data = bytes_arg("data", a[3]);
  if (!data) return nullptr;
  auto base = optional_text_arg("base_sha256", a[4]);
  if (!base) return nullptr;
  // Stays empty when new_mode is None, which tells replace_in_folder that no mode was given.
  std::optional<mode_t> mode;
  if (a[5] != Py_None) {
    auto bits = u64_arg("new_mode", a[5]);
    if (!bits) return nullptr;
    // Octal 07777 covers the permission bits with setuid, setgid and sticky. A whole st_mode such
    // as 0o100644 carries the file type as well and is refused.
    if (*bits > 07777) {
      PyErr_SetString(PyExc_ValueError, "new_mode is not a file mode");
      return nullptr;
    }
    mode = static_cast<mode_t>(*bits);
  }
  auto replaced = without_gil([&] { return replace_in_folder(*dir_fd, *name, *temp_name, *data, *base, mode); });
  // The failure's text goes in the place where raise_file_failure passes a path.
  if (!replaced) return raise_os_error_at(replaced.error().errnum, replaced.error().text);
  PyObject* sha = replaced->sha256 ? PyUnicode_FromStringAndSize(replaced->sha256->data(),
                                                                  static_cast<Py_ssize_t>(replaced->sha256->size()))
                                   : Py_NewRef(Py_None);
  if (sha == nullptr) return nullptr;
  PyObject* kind = kind_text(replaced->kind);
  if (kind == nullptr) {
    // sha is still owned here; only Py_BuildValue below would take it over.
    Py_DECREF(sha);
    return nullptr;
  }
  // "N" hands over the references to kind and sha, so neither is released afterwards. "L" keeps
  // the sign of mtime_ns, which is negative for a time before 1970.
  return Py_BuildValue("(NNKLi)", kind, sha, static_cast<unsigned long long>(replaced->size),
                       static_cast<long long>(replaced->mtime_ns), replaced->chmod_errno);
}

}  // namespace methods
}  // namespace zov::worker
