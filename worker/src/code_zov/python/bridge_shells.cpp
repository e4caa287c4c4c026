// The Bridge methods of the native shell host.

#include "code_zov/python/args.hpp"
#include "code_zov/python/bridge_methods.hpp"
#include "code_zov/python/gil.hpp"
#include "code_zov/python/value_objects.hpp"
#include "code_zov/shells/native_shell_manager.hpp"

namespace zov::worker::methods {
namespace {

// The reference stays good while the interpreter lock is released: the running call keeps self
// alive, and self owns the shared_ptr.
NativeShellManager& shells(BridgeObject* self) { return *self->services->shells; }

// For lookups. An error raises RuntimeError, while an empty optional is no error and goes on to
// record_dictionary as it is. The argument is complete before this runs, so the Python objects are
// built with the interpreter lock held again.
PyObject* record_or_raise(const Result<std::optional<NativeShellRecord>>& record) {
  if (!record) return raise_runtime_error(record.error());
  return service_value_to_object(record_dictionary(*record));
}

// For operations with nothing to report but failure.
PyObject* none_or_raise(const Result<void>& done) {
  if (!done) return raise_runtime_error(done.error());
  Py_RETURN_NONE;
}

// Like record_or_raise, for a spawn, where success always brings a record.
PyObject* spawned(const Result<NativeShellRecord>& record) {
  if (!record) return raise_runtime_error(record.error());
  return service_value_to_object(record_dictionary(*record));
}

// The arguments both spawns begin with: path, entry, ctx and label. False with a Python error set.
bool read_spawn_target(PyObject* const* a, ShellSpawnRequest& request) {
  // Each converter leaves its Python error set when it fails, so a plain false is enough for the
  // caller to return nullptr.
  auto path = path_arg("path", a[0]);
  if (!path) return false;
  auto entry = text_arg("entry", a[1]);
  if (!entry) return false;
  auto ctx = text_map_arg("ctx", a[2]);
  if (!ctx) return false;
  auto label = text_arg("label", a[3]);
  if (!label) return false;
  // The request is filled only after all four values were read, so on failure it is left
  // untouched.
  request.path = std::move(*path);
  request.entry = std::move(*entry);
  request.ctx = std::move(*ctx);
  request.label = std::move(*label);
  return true;
}

}  // namespace

// Looks a shell up by id; shell_find does the same by label.
PyObject* shell_get(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.shell_get", {"id"}, args, nargs, kwnames, a)) return nullptr;
  auto id = text_arg("id", a[0]);
  if (!id) return nullptr;
  // Here, as in the other methods that use without_gil, the arguments are already C++ values, so
  // the lambda needs no Python object and other Python threads can run while the manager works.
  return record_or_raise(without_gil([&] { return shells(self).get_owned_shell(*id); }));
}

PyObject* shell_find(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.shell_find", {"label"}, args, nargs, kwnames, a)) return nullptr;
  auto label = text_arg("label", a[0]);
  if (!label) return nullptr;
  return record_or_raise(without_gil([&] { return shells(self).find(*label); }));
}

// One entry for each record, in the order the manager gave them; no shells gives an empty array.
PyObject* shell_list(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_arguments("Bridge.shell_list", {}, args, nargs, kwnames, nullptr)) return nullptr;
  auto listed = without_gil([&] { return shells(self).list(); });
  if (!listed) return raise_runtime_error(listed.error());
  ValueArray records;
  records.reserve(listed->size());
  // Each record is moved out, so listed must not be read after this loop.
  for (auto& record : *listed) records.push_back(record_dictionary(std::move(record)));
  return service_value_to_object(ServiceValue(std::move(records)));
}

// Tells three outcomes apart: True, False, and RuntimeError when the manager could not answer.
PyObject* shell_live(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.shell_live", {"id"}, args, nargs, kwnames, a)) return nullptr;
  auto id = text_arg("id", a[0]);
  if (!id) return nullptr;
  auto live = without_gil([&] { return shells(self).is_live(*id); });
  if (!live) return raise_runtime_error(live.error());
  return PyBool_FromLong(*live ? 1 : 0);
}

// (marked, free) of a terminal's shell, from the marks of its prompt; None for another shell.
PyObject* shell_prompt(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.shell_prompt", {"id"}, args, nargs, kwnames, a)) return nullptr;
  auto id = text_arg("id", a[0]);
  if (!id) return nullptr;
  auto state = without_gil([&] { return shells(self).prompt(*id); });
  if (!state) return raise_runtime_error(state.error());
  // Two levels again: the outer result was an error, handled above; an empty inner one is the None
  // case.
  if (!*state) Py_RETURN_NONE;
  // "N" passes the two new bool references into the tuple, so they need no release here.
  return Py_BuildValue("(NN)", PyBool_FromLong((*state)->marked ? 1 : 0), PyBool_FromLong((*state)->free ? 1 : 0));
}

// Starts a shell from a spec named by the caller. The window and subgroups are not set here and
// keep the defaults of ShellSpawnRequest.
PyObject* shell_spawn(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[6];
  if (!bind_arguments("Bridge.shell_spawn", {"path", "entry", "ctx", "label", "spec_id", "wait_ready"}, args, nargs,
                      kwnames, a))
    return nullptr;
  ShellSpawnRequest request;
  // Reads a[0] to a[3]; the indexes below go on from there, so the first four names in both spawn
  // lists have to keep their order.
  if (!read_spawn_target(a, request)) return nullptr;
  auto spec_id = text_arg("spec_id", a[4]);
  if (!spec_id) return nullptr;
  auto wait_ready = flag_arg("wait_ready", a[5]);
  if (!wait_ready) return nullptr;
  request.spec_id = std::move(*spec_id);
  request.wait_ready = *wait_ready;
  // The lock is released for the whole spawn, so other Python threads keep running however long it
  // takes.
  return spawned(without_gil([&] { return shells(self).spawn(request); }));
}

// Starts a shell with a terminal window. The spec is fixed to "terminal" instead of coming from
// the caller, and wait_ready keeps its default.
PyObject* shell_spawn_terminal(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[7];
  if (!bind_arguments("Bridge.shell_spawn_terminal", {"path", "entry", "ctx", "label", "subgroups", "cols", "rows"},
                      args, nargs, kwnames, a))
    return nullptr;
  ShellSpawnRequest request;
  if (!read_spawn_target(a, request)) return nullptr;
  auto subgroups = text_list_arg("subgroups", a[4]);
  if (!subgroups) return nullptr;
  auto cols = u16_arg("cols", a[5]);
  if (!cols) return nullptr;
  auto rows = u16_arg("rows", a[6]);
  if (!rows) return nullptr;
  // Checked before the spawn, so a size such as 80 by 0 raises RuntimeError and no shell is
  // started.
  if (*cols == 0 || *rows == 0) return raise_runtime_error(Error("invalid terminal size"));
  request.spec_id = "terminal";
  request.subgroups = std::move(*subgroups);
  request.window = velmor::PtyWindow{*cols, *rows};
  return spawned(without_gil([&] { return shells(self).spawn(request); }));
}

// Reads the size as 16-bit numbers like the terminal spawn does, and leaves the verdict on it to
// the manager.
PyObject* shell_resize(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_arguments("Bridge.shell_resize", {"id", "cols", "rows"}, args, nargs, kwnames, a)) return nullptr;
  auto id = text_arg("id", a[0]);
  if (!id) return nullptr;
  auto cols = u16_arg("cols", a[1]);
  if (!cols) return nullptr;
  auto rows = u16_arg("rows", a[2]);
  if (!rows) return nullptr;
  return none_or_raise(without_gil([&] { return shells(self).resize(*id, *cols, *rows); }));
}

// Returns the manager's yes or no as a bool; a failure is a RuntimeError and not False.
PyObject* shell_remove(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.shell_remove", {"id"}, args, nargs, kwnames, a)) return nullptr;
  auto id = text_arg("id", a[0]);
  if (!id) return nullptr;
  auto removed = without_gil([&] { return shells(self).remove(*id); });
  if (!removed) return raise_runtime_error(removed.error());
  return PyBool_FromLong(*removed ? 1 : 0);
}

// Unlike shell_remove there is no answer to pass on: the call returns None or raises.
PyObject* shell_terminate(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.shell_terminate", {"id"}, args, nargs, kwnames, a)) return nullptr;
  auto id = text_arg("id", a[0]);
  if (!id) return nullptr;
  return none_or_raise(without_gil([&] { return shells(self).terminate(*id); }));
}

// Returns None once the manager's write has succeeded. Use shell_write_now where the caller has to
// see whether the data was taken.
PyObject* shell_write(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments("Bridge.shell_write", {"id", "data"}, args, nargs, kwnames, a)) return nullptr;
  auto id = text_arg("id", a[0]);
  if (!id) return nullptr;
  auto data = bytes_arg("data", a[1]);
  if (!data) return nullptr;
  return none_or_raise(without_gil([&] { return shells(self).write(*id, *data); }));
}

PyObject* shell_write_now(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments("Bridge.shell_write_now", {"id", "data"}, args, nargs, kwnames, a)) return nullptr;
  auto id = text_arg("id", a[0]);
  if (!id) return nullptr;
  auto data = bytes_arg("data", a[1]);
  if (!data) return nullptr;
  // The bool is the manager's answer and False is not an error, so the caller has to look at it.
  auto written = without_gil([&] { return shells(self).write_now(*id, *data); });
  if (!written) return raise_runtime_error(written.error());
  return PyBool_FromLong(*written ? 1 : 0);
}

// Returns the token that the read, release and unsubscribe methods take in place of the shell's
// id.
PyObject* shell_subscribe(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.shell_subscribe", {"id"}, args, nargs, kwnames, a)) return nullptr;
  auto id = text_arg("id", a[0]);
  if (!id) return nullptr;
  auto token = without_gil([&] { return shells(self).subscribe(*id); });
  if (!token) return raise_runtime_error(token.error());
  // Tokens are unsigned 64-bit on the way out and are read back with u64_arg, so the whole range
  // survives the trip through Python.
  return PyLong_FromUnsignedLongLong(*token);
}

PyObject* shell_unsubscribe(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.shell_unsubscribe", {"token"}, args, nargs, kwnames, a)) return nullptr;
  auto token = u64_arg("token", a[0]);
  if (!token) return nullptr;
  // The manager's call gives no result to test, so this returns None whatever the token;
  // shell_release, by contrast, can raise.
  without_gil([&] { shells(self).unsubscribe(*token); });
  Py_RETURN_NONE;
}

// Takes a token, not a shell id, and reports a refusal by the manager as RuntimeError.
PyObject* shell_release(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.shell_release", {"token"}, args, nargs, kwnames, a)) return nullptr;
  auto token = u64_arg("token", a[0]);
  if (!token) return nullptr;
  return none_or_raise(without_gil([&] { return shells(self).release(*token); }));
}

PyObject* shell_read(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.shell_read", {"token"}, args, nargs, kwnames, a)) return nullptr;
  auto token = u64_arg("token", a[0]);
  if (!token) return nullptr;
  // Runs without the lock, so a read that has to wait does not stop the other Python threads.
  auto bytes = without_gil([&] { return shells(self).read(*token); });
  if (!bytes) return raise_runtime_error(bytes.error());
  // The length is passed explicitly, so zero bytes in the output are kept.
  return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
}

PyObject* shell_read_now(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.shell_read_now", {"token"}, args, nargs, kwnames, a)) return nullptr;
  auto token = u64_arg("token", a[0]);
  if (!token) return nullptr;
  auto bytes = without_gil([&] { return shells(self).read_now(*token); });
  if (!bytes) return raise_runtime_error(bytes.error());
  // None means the manager had no value to give, which differs from an empty bytes object: a
  // caller has to test for None and not for falseness.
  if (!*bytes) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize((*bytes)->data(), static_cast<Py_ssize_t>((*bytes)->size()));
}

PyObject* shell_read_fd(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.shell_read_fd", {"token"}, args, nargs, kwnames, a)) return nullptr;
  auto token = u64_arg("token", a[0]);
  if (!token) return nullptr;
  // Called with the interpreter lock kept, unlike the reads above.
  auto fd = shells(self).wait_fd(*token);
  if (!fd) return raise_runtime_error(fd.error());
  // A bare number: nothing here duplicates or closes the descriptor, and Python gets no object
  // that would close it.
  return PyLong_FromLong(*fd);
}

}  // namespace zov::worker::methods
