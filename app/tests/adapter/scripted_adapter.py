#!/usr/bin/python3
"""A fault peer run in place of the adapter's JavaScript runtime (its one argument, the adapter
entry, is ignored). It speaks the adapter's records with python3-msgpack and answers each request
as the plan file named by SCRIPTED_ADAPTER_PLAN says, read afresh for every request:

    {"log": path, "methods": {method: [action, ...]}}

The n-th call of a method takes its n-th action, the last one repeating; a method without actions
gets the stand-in adapter's answer (other methods: their params under "echo"). Every request read
is appended to `log` as a JSON line. An action's keys, all optional:
    result   the reply's result (else the stand-in's answer)
    error    an error message to reply with instead
    delay    seconds before the reply is written
    silent   write no reply
    text_id  the reply carries the request's id as text
    hold     keep replies until this many are held, then write them in reverse order
    before   records to write before the reply ({"raw": hex} for bytes as they are)
    pushes   a burst of this many diagnostics pushes before the reply
    after    records to write right after the reply, as `before`
    exit     exit with this code on reading the request, writing nothing
"""

import json
import os
import sys
import threading

import msgpack

out = sys.stdout.buffer
write_lock = threading.Lock()
held: list[bytes] = []
calls: dict[str, int] = {}
session = {"connected": False, "extConnected": False, "workspaceFolder": None}


def write(data: bytes) -> None:
    with write_lock:
        out.write(data)
        out.flush()


def record(kind: str, payload) -> bytes:
    return msgpack.packb({"kind": kind, "payload": payload}, use_bin_type=True)


def records(items: list) -> bytes:
    return b"".join(bytes.fromhex(item["raw"]) if "raw" in item else msgpack.packb(item, use_bin_type=True)
                    for item in items)


def plan() -> dict:
    with open(os.environ["SCRIPTED_ADAPTER_PLAN"], encoding="utf-8") as file:
        return json.load(file)


def stand_in_result(method: str, params: dict):
    if method == "zov.ping":
        return True
    if method == "adapter.connect":
        session.update(connected=True, extConnected=True, workspaceFolder=params.get("folder"))
        return {"session": dict(session)}
    if method == "adapter.status":
        return {"session": dict(session)}
    if method == "adapter.reconnect":
        session["workspaceFolder"] = params.get("workspaceFolder")
        return {"session": dict(session), "readyForDocumentOpen": True}
    return {"echo": params}


def action_for(current: dict, method: str) -> dict:
    actions = current.get("methods", {}).get(method) or [{}]
    index = calls.get(method, 0)
    calls[method] = index + 1
    return actions[min(index, len(actions) - 1)]


def answer(request) -> None:
    current = plan()
    method = request.get("method") if isinstance(request, dict) else None
    if current.get("log"):
        with open(current["log"], "a", encoding="utf-8") as log:
            log.write(json.dumps({"id": request.get("id"), "method": method, "params": request.get("params")}) + "\n")
    action = action_for(current, str(method))
    if "exit" in action:
        os._exit(action["exit"])
    data = records(action.get("before", [])) + b"".join(
        record("push", {"event": "zov.event", "params": {
            "type": "diagnostics/update", "owner": "scripted", "items": [{"uri": f"file:///f{n % 50}", "n": n}]}})
        for n in range(action.get("pushes", 0)))
    if data:
        write(data)
    if action.get("silent"):
        return
    params = request.get("params") if isinstance(request.get("params"), dict) else {}
    reply = {"jsonrpc": "2.0", "id": str(request.get("id")) if action.get("text_id") else request.get("id")}
    if "error" in action:
        reply["error"] = {"code": -32000, "message": action["error"]}
    else:
        reply["result"] = action["result"] if "result" in action else stand_in_result(str(method), params)
    data = record("reply", reply) + records(action.get("after", []))
    if "hold" in action:
        with write_lock:
            held.append(data)
            if len(held) < action["hold"]:
                return
            batch = b"".join(reversed(held))
            held.clear()
        write(batch)
    elif action.get("delay"):
        threading.Timer(action["delay"], write, (data,)).start()
    else:
        write(data)


def main() -> None:
    write(record("startup", {"pid": os.getpid(), "codec": os.environ.get("ZOV_ADAPTER_PIPE_CODEC", "")}))
    unpacker = msgpack.Unpacker(raw=False, max_buffer_size=64 << 20)
    while chunk := os.read(0, 65536):
        unpacker.feed(chunk)
        for request in unpacker:
            answer(request if isinstance(request, dict) else {})
    sys.stderr.write("[scripted-adapter] stdin ended\n")


if __name__ == "__main__":
    main()
