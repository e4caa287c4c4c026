"""Diagnostics the adapter pushes reach the project's explorers, in the real worker with the scripted
fault peer in the adapter's place: its pushes go through the supervisor's reader and queue to the
event bridge, whose diagnostics become the project's detail for every explorer client."""

from pathlib import Path

import pytest

from adapter_support import adapter  # noqa: F401 (the fixture is used by name)
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import requires_worker
from explorer_rpc_support import ExplorerClient
from test_explorer_render import BOOTSTRAP_END, open_project

pytestmark = requires_worker


def push(owner, documents):
    """A diagnostics update of `owner`: document path to its markers."""
    items = [{"uri": Path(path).as_uri(), "diagnostics": markers} for path, markers in documents.items()]
    return {"kind": "push", "payload": {"event": "zov.event", "params": {
        "type": "diagnostics/update", "owner": owner, "items": items}}}


@pytest.fixture
def explorer(adapter, debug_code_server):
    adapter.use_scripted()
    adapter.project_path = adapter.project("diagnosed project")
    open_project(adapter.debug, adapter.project_path)
    adapter.shell = adapter.ensure(adapter.project_path)
    client = ExplorerClient(debug_code_server.url, "client_diagnostics001")
    client.wait_method(BOOTSTRAP_END)
    yield client
    client.close()


def test_pushed_diagnostics_reach_the_explorers_of_the_project(adapter, explorer):
    root = Path(adapter.project_path)
    a, b = str(root / "a.py"), str(root / "sub dir" / "b.py")
    error = {"severity": 8, "message": "undefined name", "startLineNumber": 3}
    warning = {"severity": 4, "message": "unused import", "startLineNumber": 1}
    steps = [
        (push("python", {a: [error], b: [warning]}), {a: [error], b: [warning]}),
        # another owner's markers of the same document come after the first owner's
        (push("spelling", {a: [warning]}), {a: [error, warning], b: [warning]}),
        # an empty list clears what that owner said of the document
        (push("python", {a: [], b: []}), {a: [warning]}),
    ]
    for record, detail in steps:
        adapter.script({"diagnose": [{"after": [record]}]})
        assert adapter.eval('result = (await supervisor.adapter_rpc("diagnose", None, 10.0))["result"]') == {"echo": {}}
        explorer.wait_for(lambda sent: any(n["method"] == "explorer.diagnostics.detail" and n["params"] == detail
                                           for n in sent))
