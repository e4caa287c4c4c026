/*
 * Holds what the Bridge's method files share: the instance layout, the wrapper that turns a C++
 * body into a Python method, and the declarations of the bodies. ZOV_METHOD builds a table entry
 * around guarded, which casts self, runs the body and turns an escaping C++ exception into a
 * Python one. A body returns a new reference, or nullptr with an exception set. The two type
 * getters let create_bridge make the helper classes before any method needs them.
 */
#pragma once
// The Bridge's methods, in the files of their families, and what they share.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>

#include "code_zov/python/bridge.hpp"
#include "code_zov/python/errors.hpp"
#include "code_zov/values/service_value.hpp"
#include "zov/core/error.hpp"

namespace zov::worker {

// The memory comes from tp_alloc, which runs no constructor, so services is a plain owned pointer:
// create_bridge sets it and the deallocator deletes it. PyObject_HEAD has to stay first, as the
// casts between PyObject* and this struct rely on it.
struct BridgeObject {
  PyObject_HEAD
  BridgeServices* services;
};

// Stops C++ exceptions at the interpreter's edge: they become the native fault exception.
template <class Self, PyObject* (*Body)(Self*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The caller is the interpreter's C code, which cannot handle a C++ exception, so nothing may
  // leave this function by throwing. A std::bad_alloc from a body, for example, ends in the first
  // handler.
  try {
    // The interpreter has checked that self is an instance of the class the method belongs to, so
    // the cast holds as long as the table names the matching Self.
    return Body(reinterpret_cast<Self*>(self), args, nargs, kwnames);
  } catch (const std::exception& error) {
    return raise_native_fault(error.what());
  } catch (...) {
    return raise_native_fault("unknown native fault");
  }
}

// A method table entry; its documentation is its text signature, "name($self, a, b)".
#define ZOV_METHOD(Self, name, function, params)                                                      \
  {                                                                                                   \
    name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&guarded<Self, &function>)), \
        METH_FASTCALL | METH_KEYWORDS, name params "\n--\n\n"                                         \
  }

// The value as interpreter objects, or its error as RuntimeError.
PyObject* value_or_raise(const Result<ServiceValue>& value);

// Types of the two classes only Bridge methods make.
PyTypeObject* wba_stream_type();
// Defined beside the reader's methods; create_bridge and terminal_log_open both use it.
PyTypeObject* log_reader_type();

// Bodies, by family.
namespace methods {
// The shared signature is what lets a body be the template argument of guarded: args holds the
// positional values followed by the keyword values, nargs counts the positional ones, and kwnames
// names the rest or is null.
PyObject* wba_stream(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* wba_encode(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* zez_start(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* zez_read(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* zez_call(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* zez_reconnect(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* zez_stop(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_get(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_find(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_list(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_spawn(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_live(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_prompt(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_spawn_terminal(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_resize(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_remove(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
// Implemented with the file methods, not with the shells.
PyObject* terminal_log_open(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_terminate(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_write(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_write_now(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_subscribe(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_unsubscribe(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_release(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_read(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_read_now(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* shell_read_fd(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
// These file bodies share their names with functions in zov::worker, so inside methods a call to
// the latter has to be qualified.
PyObject* persistence_read(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* persistence_write(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* document_replace(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* pipe_send(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* socket_op(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* search_relay_open(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* search_relay_close(BridgeObject*, PyObject* const*, Py_ssize_t, PyObject*);
}  // namespace methods

}  // namespace zov::worker
