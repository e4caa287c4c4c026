"""The launcher catalog over manifests on disk under two app roots."""

import pytest

from app.apps.code_zov.ui_ipc.sidebar_window_state import (_app_manifest, _derive_token_id, _icon_from_manifest,
                                                           _stateful_manifest, list_launcher_apps,
                                                           list_stateful_apps)
from app.extensions.apps.registry import AppRegistry, default_app_roots
from app.tests.sidebar_window_state.support import write_manifest


def test_entries_sorted_by_display_name_across_both_roots(home):
    home.app("zeta", name="alpha")
    home.app("b2", name="Beta")
    home.app("b1", name="beta")
    write_manifest(home.user_apps, "plain", {"id": "plain"})
    write_manifest(home.user_apps, "zeta", {"id": "zeta", "name": "shadowed"})
    write_manifest(home.apps, "_hidden", {"id": "hidden"})
    write_manifest(home.apps, "blank", {"id": "  ", "name": "Blank"})
    catalog = list_launcher_apps()
    # a blank id is the directory's name for the server as well
    assert [entry["id"] for entry in catalog] == ["zeta", "b1", "b2", "blank", "plain"]
    assert catalog[0]["name"] == "alpha"
    assert catalog[-1]["name"] == "plain"


def test_a_broken_manifest_is_listed_as_the_server_lists_it(home):
    write_manifest(home.apps, "broken", "{not json")
    write_manifest(home.apps, "badready", {"id": "r", "readiness_support": "sometimes"})
    home.app("fine", name="Fine")
    assert [(entry["id"], entry["name"]) for entry in list_launcher_apps()] == [
        ("badready", "badready"), ("broken", "broken"), ("fine", "Fine")]


def test_stateful_and_plain_entries(home):
    home.app("notes", name="Notes", base_url="/x", icon_text="N",
             sidebar_state={"base_url": " /app/notes/ ", "token_id": "tok", "enabled": "false"})
    home.app("empty", sidebar_state={})
    home.app("off", sidebar_state={"enabled": False, "token_id": "t"})
    by_id = {entry["id"]: entry for entry in list_launcher_apps()}
    notes = by_id["notes"]
    assert list(notes) == ["id", "name", "description", "icon_src", "icon_text", "icon_emoji", "asset_base_url",
                           "_dir", "base_url", "baseUrl", "stateful", "sidebar_state", "launch_url", "embed_url",
                           "console_worker_prefix", "token_id_param", "console_worker_id_param"]
    assert (notes["base_url"], notes["launch_url"], notes["embed_url"]) == ("/app/notes/", "/app/notes/",
                                                                         "/app/notes/?embed=1")
    assert (notes["console_worker_prefix"], notes["token_id_param"]) == ("tok", "zov_token_id")
    assert "host_id_param" not in notes
    for plain in ("empty", "off"):
        assert by_id[plain]["stateful"] is False and by_id[plain]["sidebar_state"] == {"enabled": False}
        assert "console_worker_prefix" not in by_id[plain]
    assert [entry["id"] for entry in list_stateful_apps()] == ["notes"]
    assert _stateful_manifest("empty")["sidebar_state"] == {}
    assert _stateful_manifest("off") is None and _stateful_manifest("ghost") is None
    assert _app_manifest(" notes ")["id"] == "notes" and _app_manifest("") is None


def test_host_package_root_replaces_the_builtin_root(home, tmp_path, monkeypatch):
    monkeypatch.delenv("ZOV_SERVER_APP_ROOTS")
    package = tmp_path / "package"
    write_manifest(package / "app" / "apps", "shipped", {"id": "shipped"})
    write_manifest(tmp_path / "data" / "apps", "mine", {"id": "mine"})
    assert [kind for kind, _ in default_app_roots()] == ["builtin", "user_local"]
    assert "code_zov" in [entry["id"] for entry in list_launcher_apps()]
    monkeypatch.setenv("CODE_ZOV_HOST_PACKAGE_ROOT", str(package))
    assert [entry["id"] for entry in list_launcher_apps()] == ["mine", "shipped"]


def test_a_failing_registry_gives_an_empty_catalog(home, monkeypatch):
    home.app("notes")

    def broken(self):
        raise OSError("disk gone")

    monkeypatch.setattr(AppRegistry, "reload", broken)
    assert list_launcher_apps() == [] and _app_manifest("notes") is None


@pytest.mark.parametrize("manifest, icon", [
    ({"icon_src": "i.png", "icon_text": "T"}, {"kind": "image", "src": "i.png"}),
    ({"icon_text": " T "}, {"kind": "text", "text": "T"}),
    ({"icon_emoji": "🙂"}, {"kind": "emoji", "emoji": "🙂"}),
    ({"name": "notes"}, {"kind": "text", "text": "NO"}),
    ({}, {"kind": "text", "text": "AP"}),
    (None, {"kind": "text", "text": "APP"}),
])
def test_icons(manifest, icon):
    assert _icon_from_manifest(manifest) == icon


def test_derived_token_ids_keep_app_and_url_apart():
    assert _derive_token_id("ab", "c") != _derive_token_id("a", "bc")
    assert _derive_token_id("a", "u") == _derive_token_id("a", "u")
    assert len(_derive_token_id("a", "\udc80")) == 16


def test_an_empty_root_entry_names_no_directory(home, tmp_path, monkeypatch):
    write_manifest(tmp_path / "cwd", "stray", {"id": "stray"})
    home.app("notes", entrypoints={"x": 1})
    monkeypatch.chdir(tmp_path / "cwd")
    monkeypatch.setenv("ZOV_SERVER_APP_ROOTS", f":{home.apps}")
    assert [kind for kind, _ in default_app_roots()] == ["builtin", "user_local"]
    (manifest,) = AppRegistry(roots=default_app_roots()).reload()
    payload = manifest.to_payload()
    assert (payload["id"], payload["source_kind"], payload["entrypoints"]) == ("notes", "user_local", {"x": 1})
