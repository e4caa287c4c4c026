"""Sidebar connections on the real UI namespaces over a recording bridge, with the window store and
the history store on a temporary home, and a registry of their own for each test."""

from app.apps.code_zov import stores
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.monaco_editor.editor_ws import state as editor_state
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.tests.sidebar_window_state.support import Home
from app.tests.ui_ipc.support import UiSockets

SIDEBAR = "/sidebar_ipc"
REGISTRY_STATE = ("_registered_hosts", "_registered_iframes", "_agent_edit_peer_sids", "_client_ids_by_sid",
                  "_app_ids_by_sid", "_client_presentations", "_client_active_windows", "_client_active_shortcuts",
                  "_registrations_in_flight", "_departed_mid_registration")


def request(method: str, params=None, id="r1") -> dict:
    frame = {"jsonrpc": "2.0", "method": method, "id": id}
    if params is not None:
        frame["params"] = params
    return frame


def notification(method: str, params=None) -> dict:
    return {"jsonrpc": "2.0", "method": method, "params": params or {}}


class Sidebars:
    def __init__(self, domain, monkeypatch, tmp_path) -> None:
        self.home = Home(tmp_path, monkeypatch)
        self.sockets = UiSockets(domain, monkeypatch)
        self.bridge = self.sockets.bridge
        self.history = HistoryStore(tmp_path / "history.json")
        monkeypatch.setattr(stores, "_history_store", self.history)
        monkeypatch.setattr(editor_state, "_history_store", self.history)
        for name in REGISTRY_STATE:
            monkeypatch.setattr(registry, name, type(getattr(registry, name))())
        self.project = tmp_path / "project"
        self.project.mkdir()
        self.history.set_active_project(str(self.project))

    def connect(self, sid: str):
        return self.sockets.connect(sid, "", auth=None, namespace=SIDEBAR)

    def rpc(self, sid: str, data):
        return self.sockets.rpc(sid, data, namespace=SIDEBAR)

    def register(self, sid: str, **params):
        self.connect(sid)
        return self.rpc(sid, request("sidebar.register", params))

    def disconnect(self, sid: str):
        return self.sockets.deliver(SIDEBAR, "disconnect", sid)

    def mark(self) -> int:
        return len(self.bridge.ops)

    def emits(self, since: int = 0) -> list[dict]:
        return [op for op in self.bridge.ops[since:] if op["op"] == "emit"]

    def joins(self, sid: str) -> set[str]:
        return {op["room"] for op in self.bridge.ops if op["op"] == "join" and op["sid"] == sid}

    def sent(self, since: int = 0) -> list[tuple]:
        """(namespace, method, audience, skipped) of each notification since the mark."""
        return [(op["namespace"], op["data"]["method"], op["room"], op["skipSid"]) for op in self.emits(since)]

    def session(self, sid: str):
        return self.sockets.session(sid, SIDEBAR)

    def registry_holds(self, sid: str) -> bool:
        return any(sid in getattr(registry, name) for name in REGISTRY_STATE[:5])
