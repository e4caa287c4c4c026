"""An app worker's end of the pipe, driven by a JSON scenario file (argv[1]).

Scenario members, all optional:
  close_stdin  true: close standard input first, so the server's writes fail
  wait_for   path: send nothing until this file exists
  send       list of {"envelope": {...}} (packed here), {"hex": "..."} (raw bytes),
             {"pause": seconds}, {"touch": path}, {"wait_for": path}, {"await_ids": [...]} (until
             envelopes with these ids were read) or {"await_matches": pattern, "count": n} (until n
             envelopes matching the exit_on pattern were read); "split": true writes an item in two pieces with a
             pause between
  send_while_reading  true: send from a thread of its own while the replies are read
  read       false: never read standard input (sleep instead); default true
  read_after path: read nothing until this file exists
  reply      how to answer requests: "result", "error", "none", "wrong_correlation",
             "no_correlation" (the reply lacks correlationId), "wrong_target" (another targetName)
  log        path: every envelope read is appended as one JSON line
  exit_after stop after reading this many envelopes
  exit_on    stop after reading an envelope that matches: {"id": ...}, {"method": ...} and
             {"status": [...]} (one of the params' status), {"opId": ...} (the params'), each when
             given; or a list of such patterns: stop once each has matched
  exit_on_count  stop at the n-th envelope that matches exit_on instead of the first
  exit_on_ids    with exit_on: stop only once envelopes with these ids were read as well (a job's
             notifications may come before the reply to the request that started it)
  hold_until path: then wait until this file exists
  linger     seconds to wait before exiting
"""
import json
import os
import sys
import threading
import time

import msgpack

scenario = json.load(open(sys.argv[1]))
out = sys.stdout.buffer


def write(data, split=False):
    if split:
        half = len(data) // 2
        out.write(data[:half])
        out.flush()
        time.sleep(0.6)
        data = data[half:]
    out.write(data)
    out.flush()


def pack(envelope):
    return msgpack.packb(envelope, use_bin_type=True)


def answer(request):
    mode = scenario.get("reply", "result")
    if mode == "none":
        return None
    reply = {
        "jsonrpc": "2.0",
        "protocolVersion": 1,
        "kind": "response",
        "id": request["id"],
        "originNid": 300,
        "originName": "worker",
        "targetNid": request["originNid"],
        "targetName": request["originName"],
        "correlationId": request.get("correlationId"),
    }
    if mode == "error":
        reply["kind"] = "error"
        reply["error"] = {"code": "target.refused", "message": "not now", "retryable": False, "details": None}
    else:
        reply["result"] = {"echo": request.get("params")}
    if mode == "wrong_correlation":
        reply["correlationId"] = "other"
    if mode == "no_correlation":
        del reply["correlationId"]
    if mode == "wrong_target":
        reply["targetName"] = "someone.else"
    return reply


def matches(envelope, pattern):
    if "id" in pattern and envelope.get("id") != pattern["id"]:
        return False
    if "method" in pattern and envelope.get("method") != pattern["method"]:
        return False
    params = envelope.get("params")
    if "status" in pattern and not (isinstance(params, dict) and params.get("status") in pattern["status"]):
        return False
    if "opId" in pattern and not (isinstance(params, dict) and params.get("opId") == pattern["opId"]):
        return False
    return True


def wait_for(path):
    while not os.path.exists(path):
        time.sleep(0.02)


if scenario.get("close_stdin"):
    os.close(0)

if "wait_for" in scenario:
    wait_for(scenario["wait_for"])

writing = threading.Lock()
read_ids = set()
read_envelopes = []
read_ids_changed = threading.Condition()


def send_all():
    for item in scenario.get("send", []):
        if "pause" in item:
            time.sleep(item["pause"])
        elif "touch" in item:
            open(item["touch"], "a").close()
        elif "wait_for" in item:
            wait_for(item["wait_for"])
        elif "await_ids" in item:
            with read_ids_changed:
                read_ids_changed.wait_for(lambda: read_ids.issuperset(item["await_ids"]))
        elif "await_matches" in item:
            with read_ids_changed:
                read_ids_changed.wait_for(
                    lambda: sum(matches(e, item["await_matches"]) for e in read_envelopes) >= item.get("count", 1))
        elif "hex" in item:
            with writing:
                write(bytes.fromhex(item["hex"]), item.get("split", False))
        else:
            with writing:
                write(pack(item["envelope"]), item.get("split", False))


if scenario.get("send_while_reading"):
    threading.Thread(target=send_all, daemon=True).start()
else:
    send_all()

if scenario.get("read", True) is False:
    time.sleep(3600)
if "read_after" in scenario:
    wait_for(scenario["read_after"])

seen = 0
matched = 0
waiting = list(scenario.get("exit_on", [])) if isinstance(scenario.get("exit_on"), list) else []
limit = scenario.get("exit_after")
replied = set(scenario.get("exit_on_ids", []))
log = open(scenario["log"], "a") if "log" in scenario else None
unpacker = msgpack.Unpacker(raw=False, max_buffer_size=64 * 1024 * 1024)
while limit is None or seen < limit:
    stdin = sys.stdin.buffer.raw
    chunk = stdin.read(65536)
    if not chunk:
        break
    unpacker.feed(chunk)
    for envelope in unpacker:
        seen += 1
        if log:
            log.write(json.dumps(envelope) + "\n")
            log.flush()
        with read_ids_changed:
            if "id" in envelope:
                read_ids.add(envelope["id"])
            if envelope.get("kind") == "notification":
                read_envelopes.append(envelope)
            read_ids_changed.notify_all()
        if envelope.get("kind") == "request":
            reply = answer(envelope)
            if reply is not None:
                with writing:
                    write(pack(reply))
        if limit is not None and seen >= limit:
            break
        if isinstance(scenario.get("exit_on"), list):
            waiting = [p for p in waiting if not matches(envelope, p)]
            if not waiting:
                limit = seen
                break
        elif "exit_on" in scenario:
            if matches(envelope, scenario["exit_on"]):
                matched += 1
            if matched >= scenario.get("exit_on_count", 1) and replied.issubset(read_ids):
                limit = seen
                break
if "hold_until" in scenario:
    wait_for(scenario["hold_until"])
time.sleep(scenario.get("linger", 0))
