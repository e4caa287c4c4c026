"""The terminal list of a project, from its real sidecar file and the fact cache."""

import asyncio
import json

from app.apps.code_zov import terminal_shell_facts as facts
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.terminal_backend import _build_terminal_shell_list, _terminal_shell_list_data

H = "0123abcd"


def fact(shell_id, number=None, status="running", pid=100):
    label = f"code-editor-terminal:proj:{H}" + (f":{number}" if number else "")
    facts.record_terminal_shell_fact({"id": shell_id, "label": label, "status": status, "pid": pid})


def test_the_sidecar_keeps_order_active_id_and_titles_in_its_file(project):
    sidecar = ProjectSidecar.load_or_create(str(project))
    for shell_id in ["vlm_a", "vlm_b", "vlm_c", "vlm_a"]:
        sidecar.add_terminal_shell_id(shell_id)
    sidecar.add_terminal_shell_id("vlm_b", activate=True)
    assert sidecar.set_terminal_shell_title("vlm_b", " Build ") == " Build "
    assert sidecar.set_terminal_shell_title("vlm_c", None) is None
    sidecar.save()
    stored = json.loads(sidecar.path.read_text())
    assert stored["terminal_shell_ids"] == ["vlm_a", "vlm_b", "vlm_c"]
    assert (stored["active_terminal_shell_id"], stored["terminal_shell_titles"]) == ("vlm_b", {"vlm_b": " Build "})
    assert sidecar.remove_terminal_shell_id("vlm_b") is True
    assert sidecar.remove_terminal_shell_id("vlm_b") is False
    assert (sidecar.get_terminal_shell_ids(), sidecar.get_active_terminal_shell_id(),
            sidecar.get_terminal_shell_title("vlm_b")) == (["vlm_a", "vlm_c"], None, None)
    sidecar.set_active_terminal_shell_id("vlm_c")
    sidecar.save()
    # The remembered terminal is a field of its own.
    assert sidecar.get_terminal_shell_id() is None
    sidecar.reload()
    assert sidecar.get_active_terminal_shell_id() == "vlm_c"


def test_only_live_terminals_are_listed_in_sidecar_order(project):
    sidecar = ProjectSidecar.load_or_create(str(project))
    for shell_id in ["vlm_gone", "vlm_4", "vlm_exited", "vlm_pid0", "vlm_plain", "vlm_blank", "vlm_odd"]:
        sidecar.add_terminal_shell_id(shell_id)
    sidecar.add_terminal_shell_id("vlm_exited", activate=True)
    sidecar.set_terminal_shell_title("vlm_4", "  Server  ")
    sidecar.set_terminal_shell_title("vlm_blank", "   ")
    sidecar.save()
    fact("vlm_4", 4, pid=41)
    fact("vlm_exited", 2, status="exited")
    fact("vlm_pid0", 3, pid=0)
    fact("vlm_plain", None, pid=-7)
    fact("vlm_blank", 6, pid=66)
    fact("vlm_odd", 5, status="")
    listed = asyncio.run(_build_terminal_shell_list(str(project)))
    assert listed == {"active_shell_id": None, "shells": [
        {"id": "vlm_4", "title": "  Server  ", "display_label": "Server", "status": "live", "pid": 41},
        {"id": "vlm_plain", "title": None, "display_label": "Terminal 1", "status": "live", "pid": -7},
        {"id": "vlm_blank", "title": "   ", "display_label": "Terminal 6", "status": "live", "pid": 66},
    ]}
    assert list(listed) == ["active_shell_id", "shells"]
    sidecar.set_active_terminal_shell_id("vlm_blank")
    assert asyncio.run(_build_terminal_shell_list(str(project)))["active_shell_id"] == "vlm_blank"
    # Left out is not forgotten.
    assert "vlm_gone" in ProjectSidecar.load_or_create(str(project)).get_terminal_shell_ids()


def test_the_active_projects_list(project, tmp_path):
    store = get_history_store()
    store.set_active_project(None)
    assert asyncio.run(_terminal_shell_list_data()) == {"active_shell_id": None, "shells": []}
    assert not list((tmp_path / "data").rglob("projects/*.json"))  # no sidecar touched
    sidecar = ProjectSidecar.load_or_create(str(project))
    sidecar.add_terminal_shell_id("vlm_1", activate=True)
    sidecar.save()
    fact("vlm_1", 1)
    store.set_active_project(str(project))
    try:
        listed = asyncio.run(_terminal_shell_list_data())
    finally:
        store.set_active_project(None)
    assert listed["active_shell_id"] == "vlm_1" and [s["id"] for s in listed["shells"]] == ["vlm_1"]
