"""Extension icons, extension themes and the theme requests of the real code-zov-worker under
zov-server, over a stand-in code-server layout in the test's data home whose user extensions were
installed through the registry and the stand-in command line."""

import json
import subprocess
import textwrap

import pytest
import requests

from apps_support import Api
# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import EditorClient, UiClient, make_active_project

pytestmark = requires_worker

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(40))
CLIENT = "client_extassets001"

LAYOUT = """
import json, os, sys
from pathlib import Path
from app.tests.boot_snapshot.support import install_fake_launcher
from app.tests.extensions.support import Layout, write_vsix
from app.apps.code_zov import extension_registry as er

work = Path(sys.argv[1])
png = bytes.fromhex(sys.argv[2])
layout = Layout(work)
install_fake_launcher()
layout.builtin("theme-defaults", {"name": "theme-defaults", "publisher": "vscode", "version": "1.0.0",
    "icon": "icon.png", "contributes": {"themes": [{"label": "Builtin Dark", "path": "./themes/dark.json"}]}},
    files={"themes/dark.json": json.dumps({"colors": {"editor.background": "#010101"}})})
(layout.builtin_dir / "theme-defaults" / "icon.png").write_bytes(png)
themes = [{"label": "Night (Blue)", "uiTheme": "vs-dark", "path": "./themes/night.json"},
          {"label": "Escape", "path": "themes/escape.json"}]
write_vsix(work / "pub.iconic-1.0.0.vsix", {"name": "iconic", "publisher": "pub", "version": "1.0.0",
           "displayName": "Iconic", "icon": "media/icon.png", "contributes": {"themes": themes}},
           {"media/icon.png": png,
            "themes/base.json": json.dumps({"colors": {"a": "#111111", "b": "#222222"},
                                            "tokenColors": [{"scope": "comment", "settings": {}}]}),
            "themes/night.json": '// a child theme\\n{"include": "./base.json", "colors": {"b": "#333333"},}',
            "themes/escape.json": json.dumps({"include": "../../outside.json"})})
(layout.extensions_dir / "outside.json").parent.mkdir(parents=True, exist_ok=True)
(layout.extensions_dir / "outside.json").write_text(json.dumps({"colors": {}}))
write_vsix(work / "pub.linked-1.0.0.vsix", {"name": "linked", "publisher": "pub", "version": "1.0.0",
           "icon": "icon.png"})
iconic = er.install_extension(str(work / "pub.iconic-1.0.0.vsix"))["extension"]["path"]
linked = er.install_extension(str(work / "pub.linked-1.0.0.vsix"))["extension"]["path"]
(work / "elsewhere.png").write_bytes(png)
os.symlink(work / "elsewhere.png", Path(linked) / "icon.png")
er.ensure_registry_and_gate()
print("FOLDER " + iconic)
"""


@pytest.fixture
def app(request, server_env, workdir):
    server_env["ZOV_DATA_HOME"] = str(workdir / "data")
    built = subprocess.run(["/usr/bin/python3", "-c", textwrap.dedent(LAYOUT), str(workdir), PNG.hex()], cwd=ROOT,
                           env={**server_env, "PYTHONPATH": str(ROOT)}, capture_output=True, text=True, timeout=120)
    assert built.returncode == 0, built.stderr
    project = workdir / "proj"
    project.mkdir()
    (project / "a.py").write_text("x = 1\n")
    make_active_project(server_env, project)
    server = request.getfixturevalue("code_server")
    start_code_app(Api(server))
    app = type("App", (), {})()
    app.url = server.url
    app.extension_folder, = [line[7:] for line in built.stdout.splitlines() if line.startswith("FOLDER ")]
    return app


def get(app, path, **params):
    return requests.get(app.url + "/api/app/code_zov" + path, params=params, timeout=30)


def test_icons_through_the_proxy(app):
    served = get(app, "/extensions/icon", id="pub.iconic", version="1.0.0")
    assert served.status_code == 200 and served.content == PNG
    assert served.headers["content-type"] == "image/png"
    assert served.headers["x-content-type-options"] == "nosniff"
    assert served.headers["content-security-policy"].startswith("sandbox")
    for query in ({"id": "vscode.theme-defaults", "version": "1.0.0"}, {"id": "pub.iconic", "version": "1.0.1"},
                  {"id": "pub.linked", "version": "1.0.0"}, {"id": "pub.none", "version": "1"}):
        refused = get(app, "/extensions/icon", **query)
        assert refused.status_code == 404 and "Icon unavailable" in refused.text, query


def test_extension_themes_through_the_proxy(app):
    folder = app.extension_folder.rsplit("/", 1)[1]
    served = get(app, f"/ui/monaco_editor/cs_themes/{folder}/themes/night.json")
    assert served.status_code == 200
    assert served.json() == {"colors": {"a": "#111111", "b": "#333333"},
                             "tokenColors": [{"scope": "comment", "settings": {}}], "semanticTokenColors": {},
                             "semanticHighlighting": False, "uiTheme": "vs-dark"}
    assert get(app, f"/ui/monaco_editor/cs_themes/{folder}/themes/escape.json").status_code == 404
    assert get(app, "/ui/monaco_editor/cs_themes/theme-defaults/themes/dark.json").json()["colors"] == {
        "editor.background": "#010101"}
    vendored = get(app, "/ui/monaco_editor/themes/vendored/zov/github-dark-default.json")
    assert vendored.status_code == 200 and vendored.json()["colors"]["editor.background"]


def test_theme_requests_over_socketio(app):
    ui = UiClient(app.url, CLIENT)
    try:
        themes = ui.request("ui.host.themes.list", {})["result"]["themes"]
    finally:
        ui.close()
    folder = app.extension_folder.rsplit("/", 1)[1]
    assert [(t["id"], t["source"], t["serveUrl"]) for t in themes] == [
        ("github-dark-default", "vendored", "monaco_editor/themes/vendored/zov/github-dark-default.json"),
        ("github-light-default", "vendored", "monaco_editor/themes/vendored/zov/github-light-default.json"),
        ("github-dark", "vendored", "monaco_editor/themes/vendored/zov/github-dark-default.json"),
        ("ext:vscode.theme-defaults:builtin-dark", "extension",
         "monaco_editor/cs_themes/theme-defaults/themes/dark.json"),
        ("ext:pub.iconic:night-blue", "extension", f"monaco_editor/cs_themes/{folder}/themes/night.json"),
    ]
    assert themes[4]["sourceLabel"] == "Iconic"
    editor = EditorClient(app.url, CLIENT)
    try:
        editor.wait(lambda m: m.get("method") == "editor.state.ssot")
        listed = editor.request("editor.themes.list", {})["result"]["themes"]
        selected = editor.request("editor.theme.selected", {})["result"]
    finally:
        editor.close()
    assert listed == themes
    delivered = json.loads((ROOT / "app/apps/code_zov/monaco_editor/themes/vendored/zov/github-dark-default.json")
                           .read_text())
    assert selected == {"id": "github-dark-default", "uiTheme": "vs-dark", "theme": delivered}
