// The Bridge methods of the framework pipe, the search event relay, the socket.io server and the ZEZ
// observer.

#include "code_zov/pipe/framework_pipe.hpp"
#include "code_zov/python/args.hpp"
#include "code_zov/python/bridge_methods.hpp"
#include "code_zov/python/gil.hpp"
#include "code_zov/python/value_objects.hpp"
#include "code_zov/values/json_values.hpp"
#include "code_zov/zez_observer/zez_observer.hpp"
#include "web/native_socket_registry.hpp"

namespace zov::worker::methods {

PyObject* pipe_send(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.pipe_send", {"value"}, args, nargs, kwnames, a)) return nullptr;
  auto value = value_arg(a[0]);
  if (!value) return nullptr;
  FrameworkPipe& pipe = *self->services->pipe;
  auto sent = without_gil([&] { return pipe.send(*value); });
  if (!sent) {
    // One refused frame ends the pipe for good; the serving loop then stops the worker.
    pipe.close(true);
    return raise_runtime_error(sent.error());
  }
  Py_RETURN_NONE;
}

PyObject* socket_op(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.socket_op", {"value"}, args, nargs, kwnames, a)) return nullptr;
  auto value = value_arg(a[0]);
  if (!value) return nullptr;
  // With the interpreter lock kept: the operation only queues packets (the registry's lock is never
  // held by a thread waiting for the interpreter), and the domain loop, which makes most of these
  // calls, would otherwise wait behind the app's busy threads to get the lock back after each one.
  auto done = worker::socket_op(*self->services->sockets, *value);
  if (!done) return raise_runtime_error(done.error());
  // None when every socket took it; else the refusals, {sid: why}.
  if (done->empty()) Py_RETURN_NONE;
  return service_value_to_object(ServiceValue(std::move(*done)));
}

PyObject* search_relay_open(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!bind_arguments("Bridge.search_relay_open", {"op_id", "namespace", "room", "event", "method"}, args, nargs,
                      kwnames, a))
    return nullptr;
  auto op_id = text_arg("op_id", a[0]);
  if (!op_id) return nullptr;
  auto nsp = text_arg("namespace", a[1]);
  if (!nsp) return nullptr;
  auto room = text_arg("room", a[2]);
  if (!room) return nullptr;
  auto event = text_arg("event", a[3]);
  if (!event) return nullptr;
  auto method = text_arg("method", a[4]);
  if (!method) return nullptr;
  self->services->search_relay->open(std::move(*op_id),
                                     RelayRoute{std::move(*nsp), std::move(*room), std::move(*event), std::move(*method)});
  Py_RETURN_NONE;
}

PyObject* search_relay_close(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.search_relay_close", {"op_id"}, args, nargs, kwnames, a)) return nullptr;
  auto op_id = text_arg("op_id", a[0]);
  if (!op_id) return nullptr;
  self->services->search_relay->close(*op_id);
  Py_RETURN_NONE;
}

PyObject* zez_start(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.zez_start", {"url"}, args, nargs, kwnames, a)) return nullptr;
  auto url = text_arg("url", a[0]);
  if (!url) return nullptr;
  if (auto started = self->services->zez->start(*url); !started) return raise_runtime_error(started.error());
  Py_RETURN_NONE;
}

PyObject* zez_stop(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_arguments("Bridge.zez_stop", {}, args, nargs, kwnames, nullptr)) return nullptr;
  self->services->zez->stop();
  Py_RETURN_NONE;
}

PyObject* zez_reconnect(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.zez_reconnect", {"epoch"}, args, nargs, kwnames, a)) return nullptr;
  auto epoch = u64_arg("epoch", a[0]);
  if (!epoch) return nullptr;
  if (auto done = self->services->zez->reconnect(*epoch); !done) return raise_runtime_error(done.error());
  Py_RETURN_NONE;
}

PyObject* zez_read(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_arguments("Bridge.zez_read", {}, args, nargs, kwnames, nullptr)) return nullptr;
  auto item = without_gil([&] { return self->services->zez->read(); });
  if (!item) return raise_runtime_error(item.error());
  if (!*item) Py_RETURN_NONE;
  return service_value_to_object((*item)->to_value());
}

PyObject* zez_call(BridgeObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments("Bridge.zez_call", {"epoch", "request"}, args, nargs, kwnames, a)) return nullptr;
  auto epoch = u64_arg("epoch", a[0]);
  if (!epoch) return nullptr;
  auto value = value_arg(a[1]);
  if (!value) return nullptr;
  auto request = service_value_to_json(*value);
  if (!request) return raise_runtime_error(request.error());
  auto response = without_gil([&] { return self->services->zez->call(*epoch, *request); });
  if (!response) return raise_runtime_error(response.error());
  return service_value_to_object(service_value_from_json(*response));
}

}  // namespace zov::worker::methods
