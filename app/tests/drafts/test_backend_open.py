"""Opening a file in one client's editor from the back end, over a real project, real sidecars and the
app's socket server over a recording bridge."""

import pytest

from app.apps.code_zov.monaco_editor import editor_ws as hub
from app.apps.code_zov.open_state_backend import read_client_foreground
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.tests.editor_hub.support import A, sent

TEXT = "print('hello')\n"


@pytest.fixture
def project(stores, tmp_path):
    history, _ = stores
    root = tmp_path / "proj"
    root.mkdir()
    (root / "f.py").write_text(TEXT)
    ProjectSidecar.load_or_create(str(root)).save()
    history._data["active_project"] = str(root)
    return root


def opened(bridge):
    return [(room, params) for ns, room, event, method, params in sent(bridge) if method == "editor.file.opened"]


def foreground(project):
    return read_client_foreground(str(project), A, seed_if_missing=False)["path"]


@pytest.mark.usefixtures("traces")
def test_with_the_hubs_own_operations_only_the_requesting_client_gets_the_file(domain, bridge, project, capfd):
    f = str(project / "f.py")
    result = domain.run(hub.emit_editor_open_from_backend({"path": f}, source_client=A, request_id="r1"))
    assert isinstance(result, dict)
    [(room, params)] = opened(bridge)
    assert room == "code_zov:client:" + A
    assert (params["path"], params["content"], params["request_id"], params["source_client"]) == (f, TEXT, "r1", A)
    assert foreground(project) == f
    assert capfd.readouterr().err.count(f"[open_state] publish source={A} project={project}") == 1


@pytest.mark.parametrize("hook", [None, 0, "", False])
def test_a_false_hook_falls_back_to_the_hubs_own(domain, bridge, project, hook):
    f = str(project / "f.py")
    domain.run(hub.emit_editor_open_from_backend({"path": f}, source_client=A, request_id="r2", active_project=hook,
                                                 normalize_abs_path=hook, is_under_project=hook,
                                                 read_file_payload=hook, emit_editor_open=hook))
    assert [params["content"] for _, params in opened(bridge)] == [TEXT]


def test_the_callers_payload_and_delivery_replace_the_hubs(domain, bridge, project):
    f = str(project / "f.py")
    delivered = []

    async def deliver(payload):
        delivered.append(dict(payload))

    def read(project_root, path):
        return {"path": path, "content": "from the caller\n"}

    domain.run(hub.emit_editor_open_from_backend({"path": f}, source_client=A, request_id="r3",
                                                 read_file_payload=read, emit_editor_open=deliver))
    assert opened(bridge) == []
    [payload] = delivered
    assert (payload["content"], payload["request_id"]) == ("from the caller\n", "r3")
    assert foreground(project) == f


def test_a_caller_with_no_active_project_is_heard_over_the_store(domain, bridge, project):
    with pytest.raises(ValueError, match="^no_active_project$"):
        domain.run(hub.emit_editor_open_from_backend({"path": "f.py"}, source_client=A, request_id="r4",
                                                     active_project=lambda: None))
    assert opened(bridge) == []
    assert foreground(project) is None


@pytest.mark.parametrize("client", ["", "not a client id"])
def test_a_client_id_that_does_not_normalise_is_refused_by_the_default_delivery(domain, bridge, project, client):
    with pytest.raises(ValueError, match="invalid_client_instance_id"):
        domain.run(hub.emit_editor_open_from_backend({"path": str(project / "f.py")}, source_client=client,
                                                     request_id="r5"))
    assert opened(bridge) == []
