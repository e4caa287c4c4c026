// The Bridge methods of the workbench adapter's record codec, and the WbaStream class.

#include <optional>
#include <string>
#include <string_view>

#include "code_zov/python/args.hpp"
#include "code_zov/python/bridge_methods.hpp"
#include "code_zov/python/gil.hpp"
#include "code_zov/python/value_objects.hpp"
#include "code_zov/wba_codec/wba_codec.hpp"

namespace zov::worker {
namespace {

struct WbaStreamObject {
  PyObject_HEAD
  WbaStreamDecoder* decoder;
  // Kept with the stream, so that the texts it shares (a record's keys above all) outlive one chunk;
  // used under the interpreter lock only.
  ObjectDecoder* objects;
};

// Up to this many bytes (a chunk and the unfinished record it goes on) are decoded straight into
// objects, with the interpreter lock held: some 10 ms of work at most (all of it small values),
// where decoding into values without the lock first takes two to three times the time in all.
constexpr std::size_t kDecodedInPlace = 1024 * 1024;

// Records become interpreter objects as they are decoded. A feed that waits for another one gives
// the interpreter lock up meanwhile (the other may need it to finish).
struct RecordList {
  PyRef list;
  ObjectDecoder& objects;

  void wait(std::unique_lock<std::mutex>& lock) {
    without_gil([&] { lock.lock(); });
  }
  bool append(PyObject* record) {
    if (record == nullptr) return false;
    const int appended = PyList_Append(list.get(), record);
    Py_DECREF(record);
    return appended == 0;
  }
  std::expected<void, DecodeFailure> whole(std::string_view bytes, std::size_t& used) {
    auto record = objects.decode(bytes, DecodeBudget{kFrameByteLimit}, used);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!append(*record)) return std::unexpected(DecodeFailure{DecodeFailure::Kind::builder, {}});
    return {};
  }
};

PyObject* feed(WbaStreamObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("WbaStream.feed", {"chunk"}, args, nargs, kwnames, a)) return nullptr;
  // A bytes object cannot change and outlives the call: it is read where it lies. Anything else is
  // copied first, while no other thread can change it.
  std::optional<std::string> copied;
  std::string_view chunk;
  if (PyBytes_Check(a[0])) {
    chunk = {PyBytes_AS_STRING(a[0]), static_cast<std::size_t>(PyBytes_GET_SIZE(a[0]))};
  } else {
    copied = bytes_arg("chunk", a[0]);
    if (!copied) return nullptr;
    chunk = *copied;
  }
  // (A feed of the same stream that comes in between can make the work longer, never wrong.)
  const auto held = self->decoder->held_bytes();
  if (held && *held + chunk.size() <= kDecodedInPlace) {
    RecordList records{PyRef::steal(PyList_New(0)), *self->objects};
    if (!records.list) return nullptr;
    auto fed = self->decoder->feed(chunk, records);
    if (PyErr_Occurred()) return nullptr;
    if (!fed) return raise_runtime_error(fed.error());
    return records.list.release();
  }
  // More is cut into records without the interpreter lock, so that the app's loop runs on
  // meanwhile; only their objects need it, and the values are freed without it again.
  auto values = without_gil([&] { return self->decoder->feed(chunk); });
  if (!values) return raise_runtime_error(values.error());
  // Appended to, so that it holds no empty slot while a conversion gives the lock up.
  PyRef list = PyRef::steal(PyList_New(0));
  for (std::size_t i = 0; list && i < values->size(); ++i) {
    PyRef record = PyRef::steal(self->objects->object((*values)[i]));
    if (!record || PyList_Append(list.get(), record.get()) != 0) list = PyRef();
  }
  without_gil([&] { values->clear(); });
  return list.release();
}

PyObject* finish(WbaStreamObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_arguments("WbaStream.finish", {}, args, nargs, kwnames, nullptr)) return nullptr;
  // Waiting for a feed in progress without the interpreter lock keeps the app's threads running.
  const bool partial = without_gil([&] { return self->decoder->holds_partial_record(); });
  if (partial) return raise_runtime_error(Error(kTruncatedRecord));
  Py_RETURN_NONE;
}

PyMethodDef kStreamMethods[] = {
    ZOV_METHOD(WbaStreamObject, "feed", feed, "($self, chunk)"),
    ZOV_METHOD(WbaStreamObject, "finish", finish, "($self)"),
    {nullptr, nullptr, 0, nullptr},
};

void stream_dealloc(PyObject* self) {
  delete reinterpret_cast<WbaStreamObject*>(self)->decoder;
  delete reinterpret_cast<WbaStreamObject*>(self)->objects;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace

PyTypeObject* wba_stream_type() {
  static PyType_Slot slots[] = {
      {Py_tp_methods, kStreamMethods},
      {Py_tp_dealloc, reinterpret_cast<void*>(&stream_dealloc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"WbaStream", sizeof(WbaStreamObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
  static PyObject* type = PyType_FromSpec(&spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

namespace methods {

PyObject* wba_stream(BridgeObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_arguments("Bridge.wba_stream", {}, args, nargs, kwnames, nullptr)) return nullptr;
  PyTypeObject* type = wba_stream_type();
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  reinterpret_cast<WbaStreamObject*>(object)->decoder = new WbaStreamDecoder();
  reinterpret_cast<WbaStreamObject*>(object)->objects = new ObjectDecoder();
  return object;
}

PyObject* wba_encode(BridgeObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_arguments("Bridge.wba_encode", {"value"}, args, nargs, kwnames, a)) return nullptr;
  auto value = value_arg(a[0]);
  if (!value) return nullptr;
  auto record = without_gil([&] { return worker::wba_encode(*value); });
  if (!record) return raise_runtime_error(record.error());
  return PyBytes_FromStringAndSize(record->data(), static_cast<Py_ssize_t>(record->size()));
}

}  // namespace methods
}  // namespace zov::worker
