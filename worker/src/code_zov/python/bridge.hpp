#pragma once
// The Bridge: the one object the worker hands to the app, its only way into the native services.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

namespace zov::worker {

class FrameworkPipe;
class NativeShellManager;
class ZezObserverSlot;
class NativeSocketRegistry;
class SearchEventRelay;

struct BridgeServices {
  std::shared_ptr<FrameworkPipe> pipe;
  std::shared_ptr<NativeSocketRegistry> sockets;
  std::shared_ptr<SearchEventRelay> search_relay;
  std::shared_ptr<NativeShellManager> shells;
  std::shared_ptr<ZezObserverSlot> zez;
};

// A new Bridge (the classes Bridge, WbaStream and LogReader are made on first use), or nullptr with
// an exception set. Needs the interpreter lock.
PyObject* create_bridge(BridgeServices services);

}  // namespace zov::worker
