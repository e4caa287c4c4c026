#pragma once
// Bringing up the embedded interpreter and importing the app's entry module.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <filesystem>

#include "zov/core/error.hpp"

namespace zov::worker {

// The imported app.apps.code_zov.native_worker. The interpreter is never shut down, so the module
// lives as long as the process; call into it only while holding the interpreter lock.
struct NativeWorkerModule {
  PyObject* module = nullptr;
};

// Chooses the interpreter mode from the environment (default, private, isolated private), points
// sys.stdout at sys.stderr, puts the root first on sys.path, optionally installs the compiled-module
// overlay, and imports the entry module. Runs once, on the main thread, before any other thread
// uses the interpreter; returns with the interpreter lock released.
Result<NativeWorkerModule> start_embedded_interpreter(const std::filesystem::path& root);

}  // namespace zov::worker
