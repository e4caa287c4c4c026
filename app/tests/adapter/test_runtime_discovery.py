import asyncio
import shutil
import threading

import pytest

from app.apps.code_zov import workbench_runtime_discovery as discovery_module
from app.apps.code_zov.workbench_runtime_discovery import WorkbenchRuntimeDiscovery, discover_runtime
from app.tests.worker_core.support import Loop


def _program(path, mode=0o755):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    path.chmod(mode)
    return path


@pytest.fixture
def tree(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    _program(tmp_path / "plain/node", 0o644)
    (tmp_path / "dir/node").mkdir(parents=True)
    _program(tmp_path / "a/node")
    _program(tmp_path / "b/node")
    _program(tmp_path / "b/bun")
    _program(tmp_path / "host/node")
    _program(tmp_path / "host/python3")
    _program(tmp_path / "node")  # in the current directory
    return tmp_path


# Search paths whose node lookup must agree with shutil.which.
@pytest.mark.parametrize("search_path", [
    "plain:dir:a", "dir:plain", "a:a:b", "plain::a", ":a", "dir", "", "b:a",
])
def test_node_lookup_agrees_with_which(tree, search_path):
    environ = {"PATH": search_path, "CODE_ZOV_HOST_PYTHON_EXECUTABLE": str(tree / "nowhere/python3")}
    found = discover_runtime(environ)
    if "bun" in found:
        assert found == shutil.which("bun", path=search_path)
        return
    expected = shutil.which("node", path=search_path) if search_path else None
    assert found == (expected or "node")


@pytest.mark.parametrize("environ, expected", [
    ({"ZOV_WORKBENCH_ADAPTER_NODE_BIN": "  /no/such/runtime  ", "PATH": "b"}, "/no/such/runtime"),
    ({"ZOV_WORKBENCH_ADAPTER_NODE_BIN": "   ", "PATH": "a", "CODE_ZOV_HOST_PYTHON_EXECUTABLE": "{tree}/x/py"}, "a/node"),
    ({"PATH": "a:b", "CODE_ZOV_HOST_PYTHON_EXECUTABLE": "{tree}/host/python3"}, "b/bun"),
    ({"PATH": "a", "CODE_ZOV_HOST_PYTHON_EXECUTABLE": "{tree}/host/python3"}, "{tree}/host/node"),
    ({"PATH": "a", "CODE_ZOV_HOST_PYTHON_EXECUTABLE": "{tree}/plain/python3"}, "a/node"),
    ({"PATH": "a", "CODE_ZOV_HOST_PYTHON_EXECUTABLE": "{tree}/dir/python3"}, "a/node"),
    ({"PATH": "", "CODE_ZOV_HOST_PYTHON_EXECUTABLE": "{tree}/plain/python3"}, "node"),
    ({"PATH": "", "CODE_ZOV_HOST_PYTHON_EXECUTABLE": "python3"}, "node"),  # ./node beside a bare name
])
def test_the_order_of_preference(tree, environ, expected):
    environ = {key: value.format(tree=tree) for key, value in environ.items()}
    assert discover_runtime(environ) == expected.format(tree=tree)


def test_a_relative_host_executable_finds_node_in_the_current_directory(tree):
    (tree / "node").chmod(0o644)
    assert discover_runtime({"PATH": "", "CODE_ZOV_HOST_PYTHON_EXECUTABLE": "python3"}) == "node"
    (tree / "node").chmod(0o755)
    assert discover_runtime({"PATH": "", "CODE_ZOV_HOST_PYTHON_EXECUTABLE": "python3"}) == "node"


@pytest.fixture
def loop():
    domain = Loop()
    yield domain
    domain.stop()


def test_start_once_selected_without_waiting_and_stop(loop, tree, monkeypatch):
    monkeypatch.delenv("ZOV_WORKBENCH_ADAPTER_NODE_BIN", raising=False)
    monkeypatch.setenv("PATH", f"{tree}/b")
    monkeypatch.setenv("CODE_ZOV_HOST_PYTHON_EXECUTABLE", f"{tree}/nowhere/python3")
    discovery = WorkbenchRuntimeDiscovery()
    assert loop.call(discovery.selected) == "node"

    async def discovered():
        discovery.start()
        first = discovery._task
        discovery.start()
        assert discovery._task is first
        await asyncio.gather(first, return_exceptions=True)
        return discovery.selected()
    assert loop.run(discovered()) == f"{tree}/b/bun"
    monkeypatch.setenv("ZOV_WORKBENCH_ADAPTER_NODE_BIN", " over ")
    assert loop.call(discovery.selected) == "over"
    monkeypatch.delenv("ZOV_WORKBENCH_ADAPTER_NODE_BIN")
    monkeypatch.setenv("PATH", f"{tree}/a")
    loop.call(discovery.start)  # finished: no new discovery
    assert loop.call(discovery.selected) == f"{tree}/b/bun"
    loop.run(discovery.stop())
    assert loop.call(discovery.selected) == "node"
    loop.run(discovery.stop())  # no task: nothing

    async def again():
        discovery.start()
        await asyncio.gather(discovery._task, return_exceptions=True)
        return discovery.selected()
    assert loop.run(again()) == f"{tree}/a/node"


def test_stop_mid_discovery_answers_node(loop, monkeypatch):
    entered, leave = threading.Event(), threading.Event()

    def slow(environ):
        entered.set()
        leave.wait(30)
        return "/late/bun"
    monkeypatch.setattr(discovery_module, "discover_runtime", slow)
    monkeypatch.delenv("ZOV_WORKBENCH_ADAPTER_NODE_BIN", raising=False)
    discovery = WorkbenchRuntimeDiscovery()
    loop.call(discovery.start)
    assert entered.wait(30)
    assert loop.call(discovery.selected) == "node"
    loop.run(discovery.stop())
    leave.set()
    assert loop.call(discovery.selected) == "node"


def test_a_failing_discovery_keeps_node(loop, monkeypatch, caplog):
    def broken(environ):
        raise OSError("unreadable")
    monkeypatch.setattr(discovery_module, "discover_runtime", broken)
    monkeypatch.delenv("ZOV_WORKBENCH_ADAPTER_NODE_BIN", raising=False)
    discovery = WorkbenchRuntimeDiscovery()

    async def run():
        discovery.start()
        await discovery._task
        return discovery.selected()
    assert loop.run(run()) == "node"
    assert "WBA runtime discovery failed; retaining Node default" in caplog.text
