"""Drives the editor namespace as the worker does (connect, rpc, disconnect events) and reads what
the recording bridge was asked to send, resolved to the sids each emit reaches."""

import asyncio
import time

from app.tests.libs.pipe_support import WAIT

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"
EDITOR = "/rpc/editor"


class Channel:
    def __init__(self, server, bridge, domain, project):
        self.server, self.bridge, self.domain, self.project = server, bridge, domain, project
        self._ids = 0

    def event(self, sid, kind, namespace=EDITOR, **fields):
        return self.domain.run(self.server.deliver({"namespace": namespace, "sid": sid, "event": kind, **fields}))

    def connect(self, sid, client=A, *, auth=None, query=None, namespace=EDITOR):
        environ = {"QUERY_STRING": query if query is not None else f"client_instance_id={client}"}
        return self.event(sid, "connect", namespace, environ=environ,
                          auth={"rpcCodec": "msgpack-v1"} if auth is None else auth)

    def rpc(self, sid, message):
        return self.event(sid, "rpc", data=message)

    def request(self, sid, method, params=None):
        self._ids += 1
        self.rpc(sid, {"jsonrpc": "2.0", "id": self._ids, "method": method, "params": params or {}})
        return self.answer(sid, self._ids)

    def settle(self):
        """Lets the tasks the handlers started finish."""
        self.domain.run(asyncio.sleep(0.05))

    def members(self, namespace=EDITOR):
        rooms: dict[str, set] = {}
        for op in self.bridge.ops:
            if op.get("namespace") != namespace:
                continue
            if op["op"] == "join":
                rooms.setdefault(op["room"], set()).add(op["sid"])
            elif op["op"] == "leave":
                rooms.get(op["room"], set()).discard(op["sid"])
        return rooms

    def deliveries(self, namespace=EDITOR):
        """(sids reached, event, data) of every emit on `namespace`, rooms as they were at the end."""
        rooms = self.members(namespace)
        found = []
        for op in self.bridge.ops:
            if op["op"] == "emit" and op["namespace"] == namespace:
                room = op["room"]
                found.append((frozenset(rooms.get(room, {room})), op["event"], op["data"]))
        return found

    def to(self, sid, namespace=EDITOR):
        return [data for sids, _, data in self.deliveries(namespace) if sid in sids]

    def answer(self, sid, request_id):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            for data in self.to(sid):
                if data.get("id") == request_id and ("result" in data or "error" in data):
                    return data
            self.settle()
        raise AssertionError(f"no answer to {request_id}: {self.to(sid)[-3:]}")

    def notified(self, sid, method, namespace=EDITOR):
        return [data["params"] for data in self.to(sid, namespace) if data.get("method") == method]
