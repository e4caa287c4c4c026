"""The extension manager's reads (list, detail, slots, schemas, icons) and its three changes, over
the stand-in layout, the real bus and real threads and processes."""

import json
import os
import signal
import subprocess
import textwrap
import threading
import time
import urllib.parse

import pytest

from app.apps.code_zov import extension_registry as er
from app.tests.extensions.support import grammar_files, grammar_manifest
from app.tests.worker_core.support import PYTHON, ROOT, home_env

PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 16
MIB = 1024 * 1024


def user_with_icon(layout, icon, files=None, *, ext_id="pub.iconic", version="1.0.0", manifest_extra=None):
    manifest = {"name": ext_id.split(".")[1], "publisher": ext_id.split(".")[0], "version": version,
                **({"icon": icon} if icon is not None else {}), **(manifest_extra or {})}
    folder = layout.user(ext_id, version, manifest)
    for name, content in (files or {}).items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return folder


def icon_url(ext_id, version):
    return "/api/app/code_zov/extensions/icon?" + urllib.parse.urlencode({"id": ext_id, "version": version})


@pytest.mark.parametrize("icon, files, mime", [
    ("images/icon.png", {"images/icon.png": PNG}, "image/png"),
    ("ICON.PNG", {"ICON.PNG": PNG}, "image/png"),
    ("a.svg", {"a.svg": b"<svg/>"}, "image/svg+xml"),
    ("a.JPeg", {"a.JPeg": b"x"}, "image/jpeg"),
    ("a.webp", {"a.webp": b"x"}, "image/webp"),
    ("big.png", {"big.png": b"x" * MIB}, "image/png"),
    ("big.png", {"big.png": b"x" * (MIB + 1)}, None),
    ("a.bmp", {"a.bmp": b"x"}, None),
    ("noext", {"noext": b"x"}, None),
    ("../outside.png", {}, None),
    ("sub/../a.png", {"a.png": PNG}, None),
    ("", {"x.png": PNG}, None),
    ("missing.png", {}, None),
    ("dir.png", {"dir.png/x": b"x"}, None),
])
def test_icon_table(layout, icon, files, mime):
    user_with_icon(layout, icon, files)
    er.scan_and_rebuild()
    url = er.get_extension_list()[0]["iconUrl"]
    if mime is None:
        assert url is None
        with pytest.raises(RuntimeError, match="^Installed extension icon unavailable$"):
            er.get_installed_extension_icon("pub.iconic", "1.0.0")
    else:
        assert url == icon_url("pub.iconic", "1.0.0")
        assert er.get_installed_extension_icon("pub.iconic", "1.0.0") == {"content": files[icon], "mime": mime}


def test_an_absolute_icon_and_a_link_out_have_no_url(layout, tmp_path):
    outside = tmp_path / "outside.png"
    outside.write_bytes(PNG)
    folder = user_with_icon(layout, "link.png")
    (folder / "link.png").symlink_to(outside)
    user_with_icon(layout, str(outside), ext_id="pub.absolute")
    er.scan_and_rebuild()
    assert [item["iconUrl"] for item in er.get_extension_list()] == [None, None]


def test_empty_icon_member_hides_the_manifest_icon_and_a_missing_one_reads_it(layout):
    folder = user_with_icon(layout, "i.png", {"i.png": PNG})
    er.scan_and_rebuild()
    registry = er.load_registry()
    registry["extensions"]["pub.iconic"]["icon"] = ""
    er.save_registry(registry)
    assert er.get_extension_list()[0]["iconUrl"] is None
    del registry["extensions"]["pub.iconic"]["icon"]
    er.save_registry(registry)
    assert er.get_extension_list()[0]["iconUrl"] == icon_url("pub.iconic", "1.0.0")
    (folder / "package.json").unlink()
    assert er.get_extension_list()[0]["iconUrl"] is None


def test_icons_need_the_exact_version_a_user_source_and_a_folder_inside(layout):
    user_with_icon(layout, "i.png", {"i.png": PNG}, ext_id="pub.odd name&x", version="1.0 +b")
    layout.builtin("themed", {"name": "themed", "publisher": "vscode", "icon": "i.png",
                              "contributes": {"themes": [{"label": "T", "path": "t.json"}]}}, files={"i.png": "x"})
    er.scan_and_rebuild()
    urls = {item["id"]: item["iconUrl"] for item in er.get_extension_list()}
    assert urls == {"vscode.themed": None, "pub.odd name&x": icon_url("pub.odd name&x", "1.0 +b")}
    assert urls["pub.odd name&x"].endswith("?id=pub.odd+name%26x&version=1.0+%2Bb")
    with pytest.raises(RuntimeError, match="unavailable"):
        er.get_installed_extension_icon("pub.odd name&x", "1.0")
    with pytest.raises(RuntimeError, match="unavailable"):
        er.get_installed_extension_icon("vscode.themed", er.load_registry()["extensions"]["vscode.themed"]["version"])
    registry = er.load_registry()
    registry["extensions"]["pub.odd name&x"]["path"] = str(layout.extensions_dir)
    er.save_registry(registry)
    assert er.get_extension_list()[1]["iconUrl"] is None


def test_list_items(layout):
    layout.builtin("python", grammar_manifest("python", "python"), files=grammar_files("python"))
    layout.user("pub.conf", "2.0.0", {"name": "conf", "publisher": "pub", "contributes": {
        "languages": [{"id": "c1"}], "grammars": [{"language": "c2", "scopeName": "s", "path": "none"}],
        "configuration": {"properties": {"conf.a": {}, "conf.b": {}}}}})
    er.scan_and_rebuild()
    er.set_custom_settings({"conf.b": 2, "other": 1})
    registry = er.load_registry()
    del registry["extensions"]["vscode.python"]["version"]
    er.save_registry(registry)
    python, conf = er.get_extension_list()
    assert python == {"id": "vscode.python", "display_name": "python", "description": "", "iconUrl": None,
                      "version": "?", "source": "builtin", "active": True, "languages": ["python", "python"],
                      "has_config": False}
    assert conf["languages"] == ["c1", "c2"]
    assert (conf["has_config"], conf["configuration_values"]) == (True, {"conf.b": 2})
    assert list(conf)[-1] == "configuration_values"


def test_detail_and_readme(layout):
    folder = layout.user("pub.docs", "1.2.3", {"name": "docs", "publisher": "pub", "displayName": "Docs"})
    (folder / "README.md").write_text("upper")
    (folder / "readme.md").write_text("lower")
    layout.user("nodot", "1.0.0", {"name": "nodot"})
    layout.user("a.b.c", None, {"name": "c"}, element={"identifier": {"id": "a.b.c"}})
    er.scan_and_rebuild()
    detail = er.get_local_marketplace_detail("pub.docs", include_readme=True)
    assert detail == {"id": "pub.docs", "namespace": "pub", "name": "docs", "displayName": "Docs",
                      "version": "1.2.3", "installedVersion": "1.2.3", "description": "", "iconUrl": None,
                      "installSupported": False, "metadataSource": "installed",
                      "unsupportedReason": "Showing installed extension metadata.", "readme": "upper"}
    assert "readme" not in er.get_local_marketplace_detail("pub.docs")
    nodot = er.get_local_marketplace_detail("nodot")
    assert (nodot["namespace"], nodot["name"]) == ("nodot", "")
    dots = er.get_local_marketplace_detail("a.b.c", include_readme=True)
    assert (dots["namespace"], dots["name"], dots["readme"]) == ("a", "b.c", "")
    assert er.get_local_marketplace_detail("Pub.docs") is None


def test_readme_limits_and_links(layout, tmp_path):
    folder = layout.user("pub.big", "1.0.0", {"name": "big", "publisher": "pub"})
    (folder / "readme.txt").write_bytes(b"x" * (2 * MIB))
    outside = tmp_path / "README.md"
    outside.write_text("outside")
    linked = layout.user("pub.linked", "1.0.0", {"name": "linked", "publisher": "pub"})
    (linked / "README.md").symlink_to(outside)
    (linked / "readme.markdown").write_bytes(b"ok \xff")
    layout.builtin("python", grammar_manifest("python", "python"), files={"README.md": "builtin"})
    er.scan_and_rebuild()
    with pytest.raises(RuntimeError, match="^Installed extension README is too large$"):
        er.get_local_marketplace_detail("pub.big", include_readme=True)
    assert er.get_local_marketplace_detail("pub.big")["id"] == "pub.big"
    assert er.get_local_marketplace_detail("pub.linked", include_readme=True)["readme"] == "ok \ufffd"
    assert er.get_local_marketplace_detail("vscode.python", include_readme=True)["readme"] == ""


def test_schema_and_configuration(layout):
    layout.user("pub.conf", "1.0.0", {"name": "conf", "publisher": "pub", "contributes": {
        "configuration": [{"properties": {"conf.a": {"type": "string"}}}, {"properties": {"conf.b": {}}}]}})
    er.scan_and_rebuild()
    assert er.get_extension_config_schema("pub.conf") == {"conf.a": {"type": "string"}, "conf.b": {}}
    assert er.get_extension_config_schema("pub.none") == {}
    er.set_custom_settings({"conf.a": "old", "keep": 1, "conf.b": 2})
    written = er.set_extension_config("pub.conf", {"conf.b": 3, "stray": 4})
    assert er.get_custom_settings() == {"keep": 1, "conf.b": 3}
    assert list(written)[-2:] == ["keep", "conf.b"]
    er.set_extension_config("pub.conf", {})
    assert er.get_custom_settings() == {"keep": 1}
    before = layout.registry_path.read_bytes()
    with pytest.raises(ValueError, match="^Extension not found: pub.none$"):
        er.set_extension_config("pub.none", {})
    assert layout.registry_path.read_bytes() == before


def test_toggles_publish_only_when_the_revision_changes(layout, bus, domain):
    seen = []

    async def handler(event):
        seen.append(event.payload["revision"])

    bus.subscribe(bus.EventType.TextmateProjectionChanged, handler)
    layout.builtin("python", grammar_manifest("python", "python"), files=grammar_files("python"))
    layout.builtin("css-language-features", {"name": "css-language-features", "publisher": "vscode"})
    layout.builtin("css", grammar_manifest("css", "css"))  # no grammar file: no grammar record
    first = er.ensure_registry_and_gate()["textmate_revision"]

    def settle():
        time.sleep(0.05)
        domain.run(_noop())

    settle()
    assert seen == [first]
    settings = er.toggle_extension("vscode.python", False)
    settle()
    assert len(seen) == 2 and seen[-1] == er.load_registry()["textmate_revision"] != first
    assert "[python]" not in settings
    assert er.load_registry()["language_slots"]["python"]["active"] is False
    settings = er.toggle_extension("vscode.css-language-features", False)
    settle()
    assert len(seen) == 2 and "[css]" not in settings and layout.settings_path.exists()
    er.toggle_extension("vscode.css-language-features", True)
    settings = er.toggle_language_slot("css", False)
    settle()
    assert len(seen) == 2 and "[css]" not in settings
    assert er.load_registry()["extensions"]["vscode.css-language-features"]["active"] is True
    with pytest.raises(ValueError, match="^Language slot not found: CSS$"):
        er.toggle_language_slot("CSS", True)
    with pytest.raises(ValueError, match="^Extension not found: vscode.PYTHON$"):
        er.toggle_extension("vscode.PYTHON", True)
    assert er.get_language_slots()["css"]["active"] is False


async def _noop():
    return None


def test_eight_threads_toggling_during_rebuilds_lose_nothing(layout):
    for index in range(8):
        layout.builtin(f"lang{index}", grammar_manifest(f"lang{index}", f"l{index}"), files=grammar_files(f"l{index}"))
    er.ensure_registry_and_gate()
    stop = threading.Event()
    errors = []

    def rebuilding():
        while not stop.is_set():
            er.ensure_registry_and_gate()

    def toggling(index):
        try:
            for round_ in range(6):
                er.toggle_extension(f"vscode.lang{index}", round_ % 2 == 1)
        except Exception as error:  # reported below
            errors.append(error)

    rebuilder = threading.Thread(target=rebuilding)
    rebuilder.start()
    workers = [threading.Thread(target=toggling, args=(index,)) for index in range(8)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    stop.set()
    rebuilder.join()
    assert errors == []
    registry = er.load_registry()
    assert all(registry["extensions"][f"vscode.lang{index}"]["active"] is True for index in range(8))
    assert json.loads(layout.settings_path.read_text()) == er.rebuild_settings_gate(registry)


TOGGLER = """
import sys
from app.apps.code_zov import extension_registry as er
print("ready", flush=True)
round_ = 0
while True:
    er.toggle_extension("vscode.lang0", round_ % 2 == 0)
    er.set_custom_settings({"round": round_})
    round_ += 1
"""


def test_a_killed_child_leaves_each_file_whole(layout, tmp_path):
    layout.builtin("lang0", grammar_manifest("lang0", "l0"), files=grammar_files("l0"))
    er.ensure_registry_and_gate()
    env = {**os.environ, **home_env(tmp_path), "PYTHONPATH": str(ROOT)}
    for pause in (0.2, 0.35, 0.5):
        child = subprocess.Popen([PYTHON, "-c", textwrap.dedent(TOGGLER)], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        assert child.stdout.readline() == "ready\n"
        time.sleep(pause)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        registry = json.loads(layout.registry_path.read_text())
        settings = json.loads(layout.settings_path.read_text())
        assert registry["extensions"]["vscode.lang0"]["id"] == "vscode.lang0"
        assert settings["editor.codeLens"] is False
        leftovers = [p.name for p in layout.registry_path.parent.iterdir() if p.name.endswith(".tmp")]
        assert all(name.startswith(".") for name in leftovers)
