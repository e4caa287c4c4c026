#pragma once
// The interpreter lock: taken by threads the interpreter did not create, and given up around
// native work so that the app's other threads keep running.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zov::worker {

// Keeps the calling thread's interpreter state from its first use to its end. Without it every
// GilGuard of a thread the interpreter did not create would make a new state and destroy it again,
// which maps and unmaps memory each time. Called without the interpreter lock.
inline void keep_thread_state() {
  struct Registration {
    PyGILState_STATE state = PyGILState_Ensure();
    PyThreadState* saved = PyEval_SaveThread();
    ~Registration() {
      PyEval_RestoreThread(saved);
      PyGILState_Release(state);
    }
  };
  thread_local Registration registration;
}

// Holds the interpreter lock for its scope, on a thread that does not hold it yet.
class GilGuard {
 public:
  GilGuard() : state_((keep_thread_state(), PyGILState_Ensure())) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Runs `work` with the interpreter lock given up; the caller holds it before and after.
template <class F>
auto without_gil(F&& work) {
  struct Restore {
    PyThreadState* saved;
    ~Restore() { PyEval_RestoreThread(saved); }
  } restore{PyEval_SaveThread()};
  return std::forward<F>(work)();
}

// An owned reference; destroy it only while holding the interpreter lock.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (nullptr allowed).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace zov::worker
