"""A stand-in for the code app's entry module, for driving code-zov-worker in tests.

It does the least the worker relies on (start with a "code-zov-domain" asyncio thread, control,
submit, stop) and adds hooks. Control frames with an "op" member:

- "echo": the frame goes straight back through Bridge.pipe_send;
- "exec": Python source runs on a thread of its own with ``bridge`` and ``frame`` in scope; its
  ``result`` (or the exception raised) is sent back as {"id", "result"} or {"id", "error"};
- "send": ``count`` frames of ``size`` bytes are sent at once, then {"id", "sent"};
- "raise": control raises RuntimeError with ``text``.

A frame the worker could not decode comes to refuse_frame, which answers {"refused": header, "reason"}.

Any other frame is answered with {"received": frame}. Environment switches (WORKER_APP_*) make
start and stop misbehave, and WORKER_APP_DISCONNECT_DELAY (seconds) holds each disconnect.

Socket.io connects, events and disconnects are kept in ``socket_events``. A connect whose auth
holds "refuse" raises PermissionError with it; one whose auth holds "emit" emits that many
"queued" events to the socket before it is accepted, and "emit_sizes" an "rpc" event of random
bytes of each size. An event whose data is a map may ask for
"sleep" (seconds), "raise" (a text), "answer" (the value answered) or "emit" (a socket operation run
first); other events are answered {"echo": data}.
"""

import asyncio
import os
import sys
import threading
import time
import traceback

_state = {"bridge": None, "thread": None, "loop": None, "stop_event": None, "ready": False}
_lock = threading.Lock()


def _log(text):
    sys.stderr.write(f"[worker-app] {text}\n")
    sys.stderr.flush()


def _domain_main(ready):
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    _state["loop"] = loop
    _state["stop_event"] = asyncio.Event()
    loop.call_soon(ready.set)
    loop.run_until_complete(_state["stop_event"].wait())
    loop.close()


def start(bridge):
    mode = os.environ.get("WORKER_APP_START", "")
    with _lock:
        if _state["thread"] is not None:
            raise RuntimeError("native worker already started")
        if mode == "raise":
            raise RuntimeError("start refused by the test app")
        _state["bridge"] = bridge
        ready = threading.Event()
        thread = threading.Thread(target=_domain_main, args=(ready,), name="code-zov-domain", daemon=True)
        _state["thread"] = thread
        thread.start()
    if not ready.wait(90):
        raise TimeoutError("domain thread not ready")
    delay = float(os.environ.get("WORKER_APP_START_DELAY", "0"))
    if delay:
        time.sleep(delay)
    _state["ready"] = True
    _log("started")
    if mode == "no_icon":
        return {"namespaces": []}
    if mode == "icon_int":
        return {"namespaces": [], "agentIconDir": 7}
    if mode == "not_dict":
        return ["agentIconDir"]
    return {"namespaces": ["/elsewhere"], "agentIconDir": os.environ.get("WORKER_APP_ICONS", "/tmp")}


def _describe(error):
    described = {"type": type(error).__name__, "text": str(error), "mro": [c.__name__ for c in type(error).__mro__]}
    for attribute in ("errno", "filename", "strerror"):
        value = getattr(error, attribute, None)
        if value is not None:
            described[attribute] = value
    return described


def _run_exec(frame):
    scope = {"bridge": _state["bridge"], "frame": frame, "result": None}
    try:
        exec(frame["code"], scope)
        reply = {"id": frame.get("id"), "result": scope["result"]}
    except BaseException as error:  # noqa: BLE001 - every outcome goes back to the test
        reply = {"id": frame.get("id"), "error": _describe(error), "trace": traceback.format_exc()}
    try:
        _state["bridge"].pipe_send(reply)
    except BaseException as error:  # noqa: BLE001
        _log(f"reply failed: {type(error).__name__}: {error}")


def control(value):
    if not _state["ready"]:
        raise RuntimeError("native pipe not initialized")
    bridge = _state["bridge"]
    op = value.get("op") if isinstance(value, dict) else None
    if op == "echo":
        bridge.pipe_send(value)
    elif op == "exec":
        threading.Thread(target=_run_exec, args=(value,), daemon=True).start()
    elif op == "send":
        payload = "x" * int(value.get("size", 0))
        for index in range(int(value["count"])):
            bridge.pipe_send({"seq": index, "payload": payload})
        bridge.pipe_send({"id": value.get("id"), "sent": int(value["count"])})
    elif op == "raise":
        raise RuntimeError(value.get("text", "control refused"))
    else:
        bridge.pipe_send({"received": value})


def refuse_frame(header, reason):
    if not _state["ready"]:
        raise RuntimeError("native pipe not initialized")
    _state["bridge"].pipe_send({"refused": header, "reason": reason})


socket_events = []


def _socket_op(op):
    """As the app's socket layer does: an emit some socket refused raises with the first refusal."""
    if refused := _state["bridge"].socket_op(op):
        raise RuntimeError(next(iter(refused.values())))


async def _socket(value):
    socket_events.append(value)
    data = value.get("data")
    if value["event"] == "connect":
        auth = value.get("auth") or {}
        if "refuse" in auth:
            raise PermissionError(auth["refuse"])
        for size in auth.get("emit_sizes", []):
            _socket_op({"op": "emit", "namespace": value["namespace"], "event": "rpc",
                        "data": os.urandom(int(size)), "room": value["sid"], "skipSid": None})
        for index in range(int(auth.get("emit", 0))):
            _socket_op({"op": "emit", "namespace": value["namespace"], "event": "queued",
                        "data": index, "room": value["sid"], "skipSid": None})
        return None
    if value["event"] == "disconnect":
        await asyncio.sleep(float(os.environ.get("WORKER_APP_DISCONNECT_DELAY", "0")))
        _log(f"socket disconnect {value['namespace']} {value.get('reason')}")
        return None
    if isinstance(data, dict):
        if "sleep" in data:
            await asyncio.sleep(float(data["sleep"]))
        if "raise" in data:
            raise ValueError(data["raise"])
        if "emit" in data:
            _socket_op(data["emit"])
        if "answer" in data:
            return data["answer"]
    return {"echo": data}


async def deliver(value):
    if "namespace" in value and "sid" in value:
        return await _socket(value)
    kind = value.get("kind")
    if kind == "loop":
        loop = asyncio.get_running_loop()
        return {"process_kind": "app_worker", "pid": os.getpid(),
                "loop_module": type(loop).__module__, "loop_class": type(loop).__name__}
    if kind == "sleep":
        try:
            await asyncio.sleep(float(value["seconds"]))
        except asyncio.CancelledError:
            _log(f"deliver cancelled: {value.get('tag', '')}")
            raise
        return {"slept": value["seconds"]}
    if kind == "raise":
        raise ValueError(value.get("text", "deliver refused"))
    if kind == "grammar" and value.get("id") == "binary":
        return {"bytes": b"no JSON form"}
    if kind == "wide":
        return list(range(int(value["count"])))
    return {"echo": value}


def submit(value):
    loop = _state["loop"]
    if loop is None or not loop.is_running():
        raise RuntimeError("native domain loop unavailable")
    return asyncio.run_coroutine_threadsafe(deliver(value), loop)


def stop(reason):
    _log(f"stop called: {reason}")
    mode = os.environ.get("WORKER_APP_STOP", "")
    if mode == "hang":
        while True:
            time.sleep(3600)
    if mode == "send":
        _state["bridge"].pipe_send({"late": True})
    if mode == "raise":
        raise RuntimeError("stop refused by the test app")
    loop = _state["loop"]
    if loop is not None and loop.is_running():
        loop.call_soon_threadsafe(_state["stop_event"].set)
    thread = _state["thread"]
    if thread is not None:
        thread.join(5)
        if thread.is_alive():
            raise TimeoutError("domain thread did not stop")
    _log("stopped")
