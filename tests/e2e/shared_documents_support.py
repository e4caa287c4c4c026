"""Windows on one shared document, each a Yjs document in node (`document_node.js`) on the code
app's "/documents" namespace, and the seeded scenario they play: windows type marks at random places
while others are cut off and come back; afterwards every window shows one text holding every mark
typed, once and whole, each window's marks in their order."""

import contextlib
import json
import os
import random
import re
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from conftest import ROOT, base_env

SIO_PATH = "/api/app/code_zov/socket.io"
WAIT = 60
MARK = re.compile(r"\[([A-Z])(\d{5})\]")


class DocumentWindow:
    """One window: the JSON lines it printed, in order, and commands written to its input."""

    def __init__(self, url: str, path: str, name: str, seed: int):
        self.name = name
        self.proc = subprocess.Popen(
            ["node", str(ROOT / "tests" / "e2e" / "document_node.js"), url, SIO_PATH, path, name, str(seed)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, NODE_PATH=str(ROOT / "node_modules")))
        self.lines: list[dict] = []
        self.changed = threading.Condition()
        self.typed = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(json.loads(line))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def command(self, cmd: str, answer: str, **fields) -> dict:
        """Sends the command; the first line it printed after it that holds `answer`."""
        with self.changed:
            start = len(self.lines)
        self.proc.stdin.write(json.dumps({"cmd": cmd, **fields}) + "\n")
        self.proc.stdin.flush()
        with self.changed:
            def found():
                return next((line for line in self.lines[start:] if answer in line or "error" in line), None)
            assert self.changed.wait_for(found, WAIT), (self.name, cmd, self.lines[-3:])
            line = found()
            assert "error" not in line or answer == "error", (self.name, line)
            return line

    def connect(self) -> int:
        return self.command("connect", "opened")["opened"]

    def reopen(self, url: str) -> int:
        """Connects to the server at `url` and opens the document there."""
        return self.command("connect", "opened", url=url)["opened"]

    def cut(self):
        self.command("cut", "cut")

    def type(self, marks: int):
        self.typed = self.command("type", "typed", marks=marks)["typed"]

    def state(self) -> dict:
        return self.command("state", "text")

    def emit(self, event: str, data) -> dict:
        return self.command("emit", "ack", event=event, data=data)["ack"]

    def refusals(self) -> list:
        with self.changed:
            return [line["refused"] for line in self.lines if "refused" in line]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WAIT)


def as_bytes(data: bytes) -> dict:
    return {"$bytes": data.hex()}


def converged(windows: list[DocumentWindow], timeout=WAIT) -> str:
    """The one text every window shows once each has every update of the others (all open, nothing
    unanswered, the same log position applied)."""
    deadline = time.monotonic() + timeout
    while True:
        states = [window.state() for window in windows]
        settled = all(s["opened"] and s["inflight"] == 0 for s in states)
        if settled and len({s["applied"] for s in states}) == 1 and len({s["text"] for s in states}) == 1:
            return states[0]["text"]
        assert time.monotonic() < deadline, [(w.name, s["applied"], s["inflight"], len(s["text"]))
                                             for w, s in zip(windows, states)]
        time.sleep(0.05)


def check_marks(text: str, windows: list[DocumentWindow]) -> None:
    """Every mark each window typed is in `text` once and whole, in the order it typed them, and
    nothing else is."""
    marks = MARK.findall(text)
    assert "".join(f"[{name}{number}]" for name, number in marks) == text, "text that is not whole marks"
    for window in windows:
        own = [int(number) for name, number in marks if name == window.name]
        assert own == list(range(window.typed)), (window.name, window.typed, own[:20])


def play(url: str, path: str, *, seed: int, steps: int, count: int, on_step=None) -> str:
    """The seeded scenario with `count` windows: at each step a window types a few marks, or one is cut
    off (it keeps typing) or comes back. `on_step(step, rng, windows)` may add events of its own. The
    text."""
    rng = random.Random(seed)
    windows = [DocumentWindow(url, path, chr(ord("A") + n), rng.randrange(2**32)) for n in range(count)]
    try:
        for window in windows:
            window.connect()
        cut: set[int] = set()
        for step in range(steps):
            n = rng.randrange(count)
            roll = rng.random()
            if roll < 0.15 and n not in cut:
                windows[n].cut()
                cut.add(n)
            elif roll < 0.3 and n in cut:
                windows[n].connect()
                cut.discard(n)
            else:
                # Windows typing at once: the others' keys reach each while it types.
                typists = [w for w in windows if rng.random() < 0.5] or [windows[n]]
                threads = [threading.Thread(target=w.type, args=(rng.randrange(1, 4),)) for w in typists]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
            if on_step is not None:
                on_step(step, rng, windows)
        for n in sorted(cut):
            windows[n].connect()
        text = converged(windows)
        check_marks(text, windows)
        assert all(window.refusals() == [] for window in windows), [w.refusals() for w in windows]
        return text
    finally:
        for window in windows:
            window.close()


@contextlib.contextmanager
def code_app_in_a_home_of_its_own(file_name: str = "notes.md"):
    """For the scripts: the server and the code app in a temporary home, with a project holding an
    empty `file_name` active; yields (server, its home)."""
    from apps_support import Api, start_apps_server
    from code_app_support import WORKER_DIR, start_code_app
    from editor_channel_support import make_active_project

    with tempfile.TemporaryDirectory(prefix="zov-shared-documents-") as work:
        home, project = Path(work) / "home", Path(work) / "project"
        home.mkdir()
        project.mkdir()
        (project / file_name).write_text("")
        env = dict(base_env(home), PATH=f"{WORKER_DIR}:{os.environ['PATH']}", ZOV_SERVER_PORT="0")
        make_active_project(env, project)
        server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
        try:
            start_code_app(Api(server))
            yield server, home
        finally:
            server.stop()
