"""The run profile editor's requests and the Page Preview template request, on a real project."""

import importlib
import json

import pytest

from app.apps.code_zov import run_profile_events
from app.apps.code_zov.host import page_preview_backend
from app.apps.code_zov.host import run_profiles_config_backend as backend
from app.apps.code_zov.stores import get_history_store
from app.tests.run_profiles.support import node


@pytest.fixture
def published(bus, domain):
    importlib.reload(run_profile_events)
    importlib.reload(backend)
    seen = []

    async def handler(event):
        seen.append(event.payload["runProfileState"])

    domain.call(lambda: bus.subscribe("RunProfileStateChanged", handler))
    yield seen
    importlib.reload(run_profile_events)
    importlib.reload(backend)


def get(domain):
    return domain.run(backend.handle_host_run_profiles_get_request({}, source_name="t"))


def save(domain, **data):
    return domain.run(backend.handle_host_run_profiles_save_request(data, source_name="t"))


def test_get_a_missing_a_broken_and_a_valid_file(project, domain):
    reply = get(domain)
    assert list(reply) == ["ok", "data"] and list(reply["data"]) == [
        "configPath", "exists", "rawJson", "profiles", "validationError", "profileContract"]
    assert (reply["data"]["exists"], reply["data"]["rawJson"], reply["data"]["profiles"]) == (
        False, '{\n  "version": 1,\n  "profiles": []\n}\n', [])
    config = project.root / ".code_zov" / "run_profiles.json"
    project.profiles()
    config.write_bytes(b'{"profiles": [\r\n  {"profileId": "a"}]}')
    broken = get(domain)["data"]
    assert (broken["exists"], broken["rawJson"], broken["profiles"], broken["validationError"]) == (
        True, '{"profiles": [\n  {"profileId": "a"}]}', [], "Run profile a must define include paths")
    config.write_text(json.dumps(node("a", "*.js", devRuntime=None), indent=4))
    valid = get(domain)["data"]
    assert valid["rawJson"] == json.dumps({"version": 1, "profiles": [node("a", "*.js", devRuntime=None)]},
                                          indent=2) + "\n"
    assert list(valid["profiles"][0].items())[-3:] == [("devRuntime", None), ("saveDrafts", "included"),
                                                      ("showSaveWarning", True)]
    config.write_bytes(b"\xff")
    with pytest.raises(UnicodeDecodeError):
        get(domain)


def test_the_contract(project, domain):
    fields = get(domain)["data"]["profileContract"]["fields"]
    assert [f["key"] for f in fields] == [
        "profileId", "runner", "include", "saveDrafts", "showSaveWarning", "devTools", "exec", "entry", "args", "cwd",
        "env", "sidebarUrl", "port", "additionalPorts", "devRuntime", "runningBehavior"]
    assert list(fields[0]) == ["key", "label", "kind", "description", "placeholder", "required"]
    assert list(fields[13]) == ["key", "label", "kind", "description", "placeholder", "required",
                                "secondaryPlaceholder", "maxItems", "visibleWhen"]
    assert fields[7]["visibleWhen"] == {"field": "runner", "equals": "pagePreview"}
    assert fields[2]["placeholder"] == "index.html\nsrc/**"


@pytest.mark.parametrize("data, error", [({}, "Run profile save requires rawJson"),
                                         ({"rawJson": None}, "Run profile save requires rawJson"),
                                         ({"rawJson": 3}, "Run profile save requires rawJson")])
def test_save_without_text(project, domain, data, error):
    assert save(domain, **data) == {"ok": False, "error": error}


def test_save_publishes_and_refuses(project, domain, published):
    reply = save(domain, rawJson="  ")
    assert reply["data"]["exists"] is True and reply["data"]["profiles"] == []
    save(domain, rawJson=json.dumps([node("a", "*.js")]))
    assert [(s["source"], s["revision"]) for s in published] == [("run_profiles_config_saved", 1),
                                                                 ("run_profiles_config_saved", 2)]
    before = (project.root / ".code_zov" / "run_profiles.json").read_bytes()
    refused = save(domain, rawJson="[{")
    assert refused["ok"] is False and refused["error"].startswith("Invalid run profile config: ")
    assert save(domain, rawJson='[{"profileId": "b"}]') == {
        "ok": False, "error": "Invalid run profile config: Run profile b must define include paths"}
    assert (project.root / ".code_zov" / "run_profiles.json").read_bytes() == before
    assert len(published) == 2


def test_no_active_project(project, domain):
    get_history_store().set_active_project(None)
    assert get(domain) == {"ok": False, "error": "No active project selected"}
    assert save(domain, rawJson="[]") == {"ok": False, "error": "No active project selected"}
    assert domain.run(page_preview_backend.handle_host_page_preview_template_install_request(
        {}, source_name="t")) == {"ok": False, "error": "No active project selected"}


@pytest.mark.parametrize("path, entry", [(None, "index.html"), (3, "index.html"), ("  ", "index.html"),
                                         ("docs/a.html", "docs/a.html")])
def test_template_install(project, domain, path, entry):
    data = {} if path is None else {"path": str(project.root / path) if path == "docs/a.html" else path}
    reply = domain.run(page_preview_backend.handle_host_page_preview_template_install_request(data, source_name="t"))
    assert reply["ok"] is True and reply["data"]["entry"] == entry and reply["data"]["created"] is True
    again = domain.run(page_preview_backend.handle_host_page_preview_template_install_request(data, source_name="t"))
    assert (again["data"]["created"], again["data"]["updated"]) == (False, False)


def test_template_install_into_broken_json(project, domain):
    project.profiles()
    (project.root / ".code_zov" / "run_profiles.json").write_text("{")
    reply = domain.run(page_preview_backend.handle_host_page_preview_template_install_request({}, source_name="t"))
    assert reply["ok"] is False and reply["error"].startswith("Failed to install Page Preview profile: Expecting")
