"""Helpers of the host back-end tests: projects on disk as the app knows them, and the facts and
socket emissions a request left behind."""

import json
import threading
from pathlib import Path

from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.tests.libs.pipe_support import WAIT

CLIENT = "client_abcdef123456"


def make_project(tmp_path: Path, name: str = "proj", *, history=None, sidecar: bool = True) -> str:
    """A project folder; with `history`, remembered among the recent projects; with `sidecar`,
    its sidecar saved."""
    path = tmp_path / name
    path.mkdir(parents=True)
    if sidecar:
        ProjectSidecar.load_or_create(str(path)).save()
    if history is not None:
        history.touch_project(str(path))
    return str(path)


def sidecar_document(project: str) -> dict:
    return json.loads(ProjectSidecar.get_sidecar_path(project).read_bytes())


class Facts:
    """Every fact of the given types that the bus delivers, in order."""

    def __init__(self, bus, *types: str) -> None:
        self.events = []
        self.changed = threading.Condition()

        async def keep(event):
            with self.changed:
                self.events.append(event)
                self.changed.notify_all()

        for event_type in types:
            bus.subscribe(event_type, keep)

    def of(self, event_type: str) -> list:
        with self.changed:
            return [event for event in self.events if event.type == event_type]

    def wait(self, count: int) -> list:
        with self.changed:
            assert self.changed.wait_for(lambda: len(self.events) >= count, WAIT), self.events
            return list(self.events)


def emitted(sockets, method: str, namespace: str | None = None) -> list[dict]:
    """The params of each "rpc.notify" of `method` the socket server sent, with its room."""
    found = []
    for op in sockets.emits():
        data = op.get("data")
        if isinstance(data, dict) and data.get("method") == method and namespace in (None, op["namespace"]):
            found.append({"room": op["room"], "namespace": op["namespace"], **data["params"]})
    return found
