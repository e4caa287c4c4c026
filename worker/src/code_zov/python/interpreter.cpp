#include "code_zov/python/interpreter.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "code_zov/debug_text.hpp"
#include "code_zov/python/errors.hpp"
#include "code_zov/python/gil.hpp"
#include "code_zov/stderr_line.hpp"
#include "zov/core/env.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/utf8.hpp"

namespace zov::worker {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIsolated = "CODE_ZOV_PYTHON_ISOLATED";
constexpr const char* kSource = "CODE_ZOV_PYTHON_SOURCE";
constexpr const char* kHome = "CODE_ZOV_PYTHON_HOME";
constexpr const char* kExecutable = "CODE_ZOV_PYTHON_EXECUTABLE";
constexpr const char* kCachePrefix = "CODE_ZOV_PYTHON_CACHE_PREFIX";
constexpr const char* kKelbDir = "CODE_ZOV_KELB_DIR";

const std::string kPythonVersion = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);

// UTF-8 (already valid) to the interpreter's wide strings.
std::wstring widen(std::string_view utf8) {
  std::wstring out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < n && i + k < utf8.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(static_cast<wchar_t>(cp));
    i += n;
  }
  return out;
}

PyObject* lossy_text(std::string_view bytes) {
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
}

Result<void> check_cache_prefix(const std::string& prefix) {
  const Error refused("native Python bytecode cache prefix must be absolute and absent");
  if (prefix.empty() || prefix.front() != '/') return fail(refused);
  struct stat st {};
  if (::stat(prefix.c_str(), &st) == 0) return fail(refused);
  if (errno != ENOENT) return fail(os_error(errno));
  if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(refused);
  return {};
}

Error selection_error(const PyStatus& status) {
  return Error(std::string("native interpreter selection: ") +
               (status.err_msg != nullptr ? status.err_msg : "unknown Python initialization failure"));
}

// The default mode runs the interpreter the worker was built against, from its own home: found
// from PATH, another python3 there (a pyenv, a virtual environment's copy) would lend it a standard
// library of another build.
struct Selection {
  bool isolated = false;
  bool signal_handlers = true;  // the interpreter's own
  std::string home = ZOV_PYTHON_BUILD_HOME;
  std::string executable = ZOV_PYTHON_BUILD_EXECUTABLE;
  std::optional<std::string> cache_prefix;
};

Result<void> initialize_interpreter(const Selection& selection) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  struct Clear {
    PyConfig* config;
    ~Clear() { PyConfig_Clear(config); }
  } clear{&config};
  config.parse_argv = 0;
  config.install_signal_handlers = selection.signal_handlers ? 1 : 0;
  if (selection.isolated) {
    config.isolated = 1;
    config.use_environment = 0;
    config.user_site_directory = 0;
    config.site_import = 0;
    config.safe_path = 1;
    config.write_bytecode = 0;
  }
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, selection.home.c_str());
  if (PyStatus_Exception(status)) return fail(selection_error(status));
  status = PyConfig_SetBytesString(&config, &config.program_name, selection.executable.c_str());
  if (PyStatus_Exception(status)) return fail(selection_error(status));
  if (selection.cache_prefix) {
    config.write_bytecode = 0;
    const std::wstring prefix = widen(utf8_lossy(*selection.cache_prefix));
    status = PyConfig_SetString(&config, &config.pycache_prefix, prefix.c_str());
    if (PyStatus_Exception(status)) return fail(selection_error(status));
  }
  if (selection.isolated) {
    config.module_search_paths_set = 1;
    const fs::path lib = fs::path(selection.home) / ("lib/python" + kPythonVersion);
    for (const fs::path& entry : {lib, lib / "lib-dynload", lib / "site-packages"}) {
      wchar_t* decoded = Py_DecodeLocale(entry.c_str(), nullptr);
      if (decoded == nullptr) return fail("cannot decode private Python search path");
      status = PyWideStringList_Append(&config.module_search_paths, decoded);
      PyMem_RawFree(decoded);
      if (PyStatus_Exception(status)) return fail(selection_error(status));
    }
  }
  status = Py_InitializeFromConfig(&config);
  if (PyStatus_Exception(status)) return fail(selection_error(status));
  return {};
}

// Step by step under the interpreter lock; false with an exception set on failure.
bool prepare_and_import(const std::string& root, bool isolated, bool default_mode, PyObject*& module) {
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  if (!sys) return false;
  PyRef version = PyRef::steal(PyObject_GetAttrString(sys.get(), "version_info"));
  if (!version) return false;
  PyRef major = PyRef::steal(PySequence_GetItem(version.get(), 0));
  PyRef minor = PyRef::steal(PySequence_GetItem(version.get(), 1));
  if (!major || !minor) return false;
  const long running_major = PyLong_AsLong(major.get());
  const long running_minor = PyLong_AsLong(minor.get());
  if (PyErr_Occurred()) return false;
  if (isolated && (running_major != PY_MAJOR_VERSION || running_minor != PY_MINOR_VERSION)) {
    const std::string text = "private Code ZOV Python must be ordinary " + kPythonVersion;
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return false;
  }
  // Nothing the app prints may reach standard output, which carried the framework pipe.
  PyRef err = PyRef::steal(PyObject_GetAttrString(sys.get(), "stderr"));
  if (!err || PyObject_SetAttrString(sys.get(), "stdout", err.get()) != 0) return false;
  PyRef path = PyRef::steal(PyObject_GetAttrString(sys.get(), "path"));
  if (!path) return false;

  if (default_mode) {
    if (auto venv = env_text("VIRTUAL_ENV")) {
      const std::string versioned = "python" + std::to_string(running_major) + "." + std::to_string(running_minor);
      const fs::path site_packages = fs::path(*venv) / "lib" / versioned / "site-packages";
      std::error_code ec;
      if (fs::is_directory(site_packages, ec)) {
        PyRef site = PyRef::steal(PyImport_ImportModule("site"));
        if (!site) return false;
        PyRef dir = PyRef::steal(lossy_text(site_packages.native()));
        if (!dir) return false;
        PyRef added = PyRef::steal(PyObject_CallMethod(site.get(), "addsitedir", "O", dir.get()));
        if (!added) return false;
        PyRef prefix = PyRef::steal(lossy_text(*venv));
        PyRef executable = PyRef::steal(lossy_text((fs::path(*venv) / "bin/python").native()));
        if (!prefix || !executable || PyObject_SetAttrString(sys.get(), "prefix", prefix.get()) != 0 ||
            PyObject_SetAttrString(sys.get(), "exec_prefix", prefix.get()) != 0 ||
            PyObject_SetAttrString(sys.get(), "executable", executable.get()) != 0)
          return false;
      }
    }
  }

  PyRef root_text = PyRef::steal(lossy_text(root));
  if (!root_text || PyList_Insert(path.get(), 0, root_text.get()) != 0) return false;

  if (auto kelb = env_text(kKelbDir); kelb && !kelb->empty()) {
    PyRef overlay = PyRef::steal(PyImport_ImportModule("app.apps.code_zov.kelb_overlay"));
    if (!overlay) return false;
    PyRef dir = PyRef::steal(lossy_text(*kelb));
    if (!dir) return false;
    PyRef count = PyRef::steal(PyObject_CallMethod(overlay.get(), "install", "OO", root_text.get(), dir.get()));
    if (!count) return false;
    if (!PyLong_Check(count.get())) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                   Py_TYPE(count.get())->tp_name);
      return false;
    }
    const unsigned long long installed = PyLong_AsUnsignedLongLong(count.get());
    if (PyErr_Occurred()) return false;
    log_worker_line("kelb overlay enabled: " + std::to_string(installed) + " modules from " + *kelb);
  }

  module = PyImport_ImportModule("app.apps.code_zov.native_worker");
  return module != nullptr;
}

}  // namespace

Result<NativeWorkerModule> start_embedded_interpreter(const fs::path& root_arg) {
  std::string root = root_arg.native();
  Selection selection;

  const EnvValue isolation = env_get(kIsolated);
  if (isolation.state == EnvValue::State::text && isolation.value == "1") {
    const EnvValue source = env_get(kSource);
    const std::string missing = "private Python requires its packaged source root";
    if (source.state == EnvValue::State::unset) return fail(missing, Error("environment variable not found"));
    if (source.state == EnvValue::State::not_unicode)
      return fail(missing, Error("environment variable was not valid unicode: " + debug_quoted(source.value)));
    std::error_code ec;
    const fs::path canonical = fs::canonical(source.value, ec);
    if (ec) return fail(os_error(ec.value()));
    root = canonical.native();
    selection.isolated = true;
  } else if (isolation.state == EnvValue::State::not_unicode) {
    return fail("invalid native Python isolation value: " + debug_quoted(isolation.value));
  } else if (isolation.state == EnvValue::State::text) {
    return fail("invalid native Python isolation mode");
  }

  const auto home = env_text(kHome);
  const auto executable = env_text(kExecutable);
  const bool default_mode = !home && !executable && !selection.isolated;
  if (default_mode) {
    selection.signal_handlers = false;
  } else {
    if (!home || !executable || home->empty() || executable->empty())
      return fail("native Python selection requires both home and executable");
    selection.home = *home;
    selection.executable = *executable;
    const EnvValue prefix = env_get(kCachePrefix);
    if (prefix.state == EnvValue::State::not_unicode)
      return fail("invalid native Python cache prefix: " + debug_quoted(prefix.value));
    if (prefix.state == EnvValue::State::text) {
      selection.cache_prefix = prefix.value;
    } else if (selection.isolated) {
      selection.cache_prefix = (fs::path(selection.home) / ".disabled-bytecode-cache").native();
    }
    if (selection.cache_prefix) {
      if (auto checked = check_cache_prefix(*selection.cache_prefix); !checked) return fail(checked.error());
    }
  }

  if (Py_IsInitialized()) return fail("Python initialized before native interpreter selection");
  if (auto started = initialize_interpreter(selection); !started) return fail(started.error());
  PyEval_SaveThread();  // other threads take the lock from here on

  GilGuard gil;
  PyObject* module = nullptr;
  if (!prepare_and_import(root, selection.isolated, default_mode, module))
    return fail("native Python import: " + take_python_error().message());
  return NativeWorkerModule{module};
}

}  // namespace zov::worker
