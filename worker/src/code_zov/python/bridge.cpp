/*
 * Builds the Python class Bridge from a method table and makes the instances that own the worker's
 * native services. create_bridge is the way in: it first has the three classes made, then
 * allocates a Bridge and hangs the moved BridgeServices on it. A call from Python goes through the
 * table to a guarded body, which can reach a service through self->services. When the last
 * reference to the object goes, bridge_dealloc gives the services up.
 */
#include "code_zov/python/bridge.hpp"

#include "code_zov/python/bridge_methods.hpp"
#include "code_zov/python/value_objects.hpp"

namespace zov::worker {
namespace {

// The signature text only documents a method: what a call may pass is decided where the body binds
// its arguments, so a renamed or added argument has to change in both places. The class keeps
// pointers into this table, hence its static storage, and the null entry marks its end.
PyMethodDef kBridgeMethods[] = {
    ZOV_METHOD(BridgeObject, "wba_stream", methods::wba_stream, "($self)"),
    ZOV_METHOD(BridgeObject, "wba_encode", methods::wba_encode, "($self, value)"),
    ZOV_METHOD(BridgeObject, "zez_start", methods::zez_start, "($self, url)"),
    ZOV_METHOD(BridgeObject, "zez_read", methods::zez_read, "($self)"),
    ZOV_METHOD(BridgeObject, "zez_call", methods::zez_call, "($self, epoch, request)"),
    ZOV_METHOD(BridgeObject, "zez_reconnect", methods::zez_reconnect, "($self, epoch)"),
    ZOV_METHOD(BridgeObject, "zez_stop", methods::zez_stop, "($self)"),
    ZOV_METHOD(BridgeObject, "shell_get", methods::shell_get, "($self, id)"),
    ZOV_METHOD(BridgeObject, "shell_find", methods::shell_find, "($self, label)"),
    ZOV_METHOD(BridgeObject, "shell_list", methods::shell_list, "($self)"),
    ZOV_METHOD(BridgeObject, "shell_spawn", methods::shell_spawn,
               "($self, path, entry, ctx, label, spec_id, wait_ready)"),
    ZOV_METHOD(BridgeObject, "shell_live", methods::shell_live, "($self, id)"),
    ZOV_METHOD(BridgeObject, "shell_prompt", methods::shell_prompt, "($self, id)"),
    ZOV_METHOD(BridgeObject, "shell_spawn_terminal", methods::shell_spawn_terminal,
               "($self, path, entry, ctx, label, subgroups, cols, rows)"),
    ZOV_METHOD(BridgeObject, "shell_resize", methods::shell_resize, "($self, id, cols, rows)"),
    ZOV_METHOD(BridgeObject, "shell_remove", methods::shell_remove, "($self, id)"),
    ZOV_METHOD(BridgeObject, "terminal_log_open", methods::terminal_log_open, "($self, path)"),
    ZOV_METHOD(BridgeObject, "shell_terminate", methods::shell_terminate, "($self, id)"),
    ZOV_METHOD(BridgeObject, "shell_write", methods::shell_write, "($self, id, data)"),
    ZOV_METHOD(BridgeObject, "shell_write_now", methods::shell_write_now, "($self, id, data)"),
    ZOV_METHOD(BridgeObject, "shell_subscribe", methods::shell_subscribe, "($self, id)"),
    ZOV_METHOD(BridgeObject, "shell_unsubscribe", methods::shell_unsubscribe, "($self, token)"),
    ZOV_METHOD(BridgeObject, "shell_release", methods::shell_release, "($self, token)"),
    ZOV_METHOD(BridgeObject, "shell_read", methods::shell_read, "($self, token)"),
    ZOV_METHOD(BridgeObject, "shell_read_now", methods::shell_read_now, "($self, token)"),
    ZOV_METHOD(BridgeObject, "shell_read_fd", methods::shell_read_fd, "($self, token)"),
    ZOV_METHOD(BridgeObject, "persistence_read", methods::persistence_read, "($self, path)"),
    ZOV_METHOD(BridgeObject, "persistence_write", methods::persistence_write,
               "($self, path, payload, temporary_path, temporary_prefix, temporary_suffix)"),
    ZOV_METHOD(BridgeObject, "document_replace", methods::document_replace,
               "($self, dir_fd, name, temp_name, data, base_sha256, new_mode)"),
    ZOV_METHOD(BridgeObject, "pipe_send", methods::pipe_send, "($self, value)"),
    ZOV_METHOD(BridgeObject, "socket_op", methods::socket_op, "($self, value)"),
    ZOV_METHOD(BridgeObject, "search_relay_open", methods::search_relay_open,
               "($self, op_id, namespace, room, event, method)"),
    ZOV_METHOD(BridgeObject, "search_relay_close", methods::search_relay_close, "($self, op_id)"),
    {nullptr, nullptr, 0, nullptr},
};

void bridge_dealloc(PyObject* self) {
  // Drops this Bridge's share of each service; a service lives on while another shared_ptr holds
  // it.
  delete reinterpret_cast<BridgeObject*>(self)->services;
  // An instance of a heap type holds a reference to its type. The type is read before the object's
  // memory goes, and its reference is given back last because tp_free comes from it.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* bridge_type() {
  static PyType_Slot slots[] = {
      {Py_tp_methods, kBridgeMethods},
      {Py_tp_dealloc, reinterpret_cast<void*>(&bridge_dealloc)},
      {0, nullptr},
  };
  // Python code cannot call Bridge() or change the class, so instances come from create_bridge
  // alone, with services set.
  static PyType_Spec spec = {"Bridge", sizeof(BridgeObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
  // The static is set on the first call, and later calls return the same class.
  static PyObject* type = PyType_FromSpec(&spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

PyObject* value_or_raise(const Result<ServiceValue>& value) {
  if (!value) return raise_runtime_error(value.error());
  return service_value_to_object(*value);
}

PyObject* create_bridge(BridgeServices services) {
  PyTypeObject* type = bridge_type();
  // Making all three classes here, before any Bridge exists, lets a method such as
  // terminal_log_open use its type without a null test.
  if (type == nullptr || wba_stream_type() == nullptr || log_reader_type() == nullptr) return nullptr;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  // The services are moved only once the allocation has succeeded; from here on the object owns
  // them.
  reinterpret_cast<BridgeObject*>(object)->services = new BridgeServices(std::move(services));
  return object;
}

}  // namespace zov::worker
