"""The saved fact on the real fact bus, bound to a domain loop."""

import asyncio
import gc
import os

import pytest

from app.apps.code_zov import file_save_events
from app.apps.code_zov.worker_services import event_bus
from app.tests.worker_core.support import WAIT, Loop


@pytest.fixture
def domain():
    loop = Loop()
    yield loop
    loop.stop()


@pytest.fixture
def bus(domain):
    domain.call(lambda: event_bus.set_worker_event_loop(domain.loop))
    seen = []

    async def on_saved(event):
        seen.append(event)

    event_bus.subscribe(event_bus.EventType.FileSaved, on_saved)
    yield seen
    event_bus.unsubscribe(event_bus.EventType.FileSaved, on_saved)
    domain.run(event_bus.stop_worker_event_loop())


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "src").mkdir(parents=True)
    return root


def publish_and_deliver(domain, seen, count=1, **arguments):
    """Publishes on the loop, collects garbage before the task has run, and waits for delivery;
    the names of the tasks the call started."""
    async def run():
        before = asyncio.all_tasks()
        file_save_events.publish_file_saved(**arguments)
        started = sorted(task.get_name() for task in asyncio.all_tasks() - before)
        gc.collect()
        async with asyncio.timeout(WAIT):
            while len(seen) < count:
                await asyncio.sleep(0)
        return started

    return domain.run(run())


def test_the_saved_fact(domain, bus, project):
    generation = domain.call(event_bus.next_project_generation, str(project))
    names = publish_and_deliver(domain, bus, project_root=str(project) + "/", path=project / "src" / "app.py",
                                source="editor_save", sha256="ab" * 32, document_revision=4)
    assert names == ["code_zov_file_saved:src/app.py"]
    [event] = bus
    assert (event.type, event.project_root, event.project_generation, event.source, event.correlation_id) == (
        "FileSaved", str(project), generation, "editor_save", None)
    assert event.payload == {"fileSaved": {"path": str(project / "src" / "app.py"), "relativePath": "src/app.py",
                                           "sha256": "ab" * 32, "documentRevision": 4}}
    assert list(event.payload["fileSaved"]) == ["path", "relativePath", "sha256", "documentRevision"]


def test_paths_are_expanded_and_resolved_first(domain, bus, project, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.chdir(project / "src")
    (tmp_path / "link").symlink_to(project)
    publish_and_deliver(domain, bus, project_root="~/proj", path="app.py", source="review_save")
    publish_and_deliver(domain, bus, count=2, project_root=project, path="~/link/src/../x.py", source="review_save")
    assert [event.payload["fileSaved"]["relativePath"] for event in bus] == ["src/app.py", "x.py"]
    # defaults, and a root that is not the bus's current project
    assert [(event.project_generation, event.payload["fileSaved"]["sha256"], event.payload["fileSaved"]["documentRevision"])
            for event in bus] == [(None, "", None), (None, "", None)]


def test_a_path_outside_the_project_publishes_nothing(domain, bus, project, tmp_path):
    (tmp_path / "proj2").mkdir()
    for path in (tmp_path / "proj2" / "a.py", tmp_path / "a.py", project / ".." / "proj2" / "a.py"):
        assert publish_and_deliver(domain, bus, count=0, project_root=project, path=path, source="editor_save") == []
    domain.settle()
    assert bus == []


def test_publishing_needs_the_running_loop(project):
    with pytest.raises(RuntimeError):
        file_save_events.publish_file_saved(project_root=project, path=project / "a.py", source="editor_save")
    assert os.listdir(project) == ["src"]
