"""The IDE page's settings, themes, extensions, language services, problems and command palette in
headless Debian chromium (tests/e2e/browser/settings_page.mjs) against the real server and worker,
over a stand-in code-server layout in the test's data home (code-server cannot be installed here:
the stand-in command line installs and removes packages as code-server does)."""

import json
import os
import signal
import struct
import subprocess
import zipfile
import zlib
from pathlib import Path

import pytest

from adapter.adapter_support import Adapter, environ_of
from app.apps.code_zov.code_server_identity import PINNED_CODE_SERVER_VERSION
from apps_support import Api, pid_alive, wait_for
# The fixtures are used by name.
from code_app_support import code_server, debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import make_active_project
from ide_page_support import drive as drive_page
from ide_page_support import git_project
# The fixture is used by name: the code app beside an app for the sidebar.
from test_run_page import sidebar_server  # noqa: F401
from ui_ipc_support import UiClient

pytestmark = requires_worker

STAND_IN = """
from app.tests.boot_snapshot.support import install_fake_launcher
install_fake_launcher()
"""

KEY_COLOUR = "#ff00aa"
GRAMMAR = {"scopeName": "source.tomltest", "patterns": [
    {"match": "^\\s*([A-Za-z_]+)\\s*=", "captures": {"1": {"name": "keyword.other.key.tomltest"}}},
    {"match": "\"[^\"]*\"", "name": "string.quoted.tomltest"}]}
THEME = {"colors": {"editor.background": "#101018", "editor.foreground": "#e0e0e0"},
         "tokenColors": [{"scope": "keyword.other.key.tomltest", "settings": {"foreground": KEY_COLOUR}}]}

def png(width, height):
    """A plain red image of that size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\xff\0\0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


MANIFEST = {"name": "tomlish", "displayName": "Tomlish", "publisher": "Tester", "version": "1.2.3", "icon": "icon.png",
            "contributes": {"languages": [{"id": "toml", "extensions": [".toml"]}],
                            "grammars": [{"language": "toml", "scopeName": "source.tomltest",
                                          "path": "./syntaxes/toml.tmLanguage.json"}],
                            "themes": [{"label": "Tester Dark", "uiTheme": "vs-dark", "path": "./themes/dark.json"}]}}

FILES = {"README.md": "# demo\n\ntext\n", "config.toml": 'name = "demo"\nversion = "1"\n',
         "src/bad.ts": "const count: number = 'not a number';\nexport { count };\n",
         "src/lint.py": "import os\nprint(x)\n", "data.json": '{"name": "demo",}\n',
         "style.css": "a { colr: red; }\n", "src/app.js": "const list = [1, 2, 3];\nconst total = ;\n",
         "index.html": "<!DOCTYPE html>\n<html>\n<body>\n",
         "scripts/build.sh": '#!/bin/sh\nif [ -n "$1" ]; then\n  echo "hello"\nfi\n'}


def vsix(path, manifest, files):
    with zipfile.ZipFile(path, "w") as package:
        package.writestr("extension/package.json", json.dumps(manifest))
        for name, content in files.items():
            package.writestr(f"extension/{name}", content)
    return path


def started(request, server_env, workdir):
    project = git_project(workdir / "repo", FILES)
    make_active_project(server_env, project)
    server = request.getfixturevalue("code_server")
    start_code_app(Api(server))
    return server, project


@pytest.fixture
def active(request, server_env, workdir):
    server_env["ZOV_DATA_HOME"] = str(workdir / "data")
    made = subprocess.run(["/usr/bin/python3", "-c", STAND_IN], cwd=ROOT, env={**server_env, "PYTHONPATH": str(ROOT)},
                          capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stderr
    return started(request, server_env, workdir)


# The stand-in, and a package installed by its command line while the app is not running.
INSTALLED_BEFORE = STAND_IN + """
import subprocess, sys
from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.apps.code_zov.extension_registry.installation import resolve_code_server_executable
subprocess.run([resolve_code_server_executable(), "--install-extension", sys.argv[1],
                "--extensions-dir", str(code_zov_paths().code_server_extensions_dir)], check=True)
"""


@pytest.fixture
def without_code_server(request, server_env, workdir):
    return started(request, server_env, workdir)


@pytest.fixture
def reporting(request, server_env, workdir):
    """The code app with the scripted adapter in the workbench adapter's place for the project."""
    project = git_project(workdir / "repo", FILES)
    make_active_project(server_env, project)
    server = request.getfixturevalue("debug_code_server")
    start_code_app(Api(server))
    adapter = Adapter(RuntimeDebug(server, server.runtime_dir), workdir)
    adapter.use_scripted()
    assert adapter.ensure(str(project))["state"]["status"] == "ready"
    yield server, project, adapter
    adapter.kill_all()


def report(adapter, owner, documents):
    """The adapter pushes `owner`'s diagnostics: document path to its markers."""
    items = [{"uri": Path(path).as_uri(), "diagnostics": markers} for path, markers in documents.items()]
    push = {"kind": "push", "payload": {"event": "zov.event", "params": {
        "type": "diagnostics/update", "owner": owner, "items": items}}}
    adapter.script({"diagnose": [{"after": [push]}]})
    adapter.eval('result = (await supervisor.adapter_rpc("diagnose", None, 10.0))["result"]')


def drive(active, scenario, **extra):
    server, project = active
    return drive_page("settings_page", server, project, scenario, **extra)


def test_font_and_tab_size_follow_in_a_second_window_and_survive_a_reload(active):
    seen = drive(active, "follow")
    assert seen["before"]["fontSize"] != 19 and seen["before"]["tabSize"] != 2
    for window in ("here", "other", "reloaded"):
        assert (seen[window]["fontSize"], seen[window]["tabSize"]) == (19, 2), window
    assert seen["otherField"] == "19"
    assert seen["searched"] == ["Tab size"]


def test_the_editors_first_frame_after_a_reload_has_the_font_size_that_came_late(active):
    seen = drive(active, "first_frame")
    assert (seen["firstLineFontSize"], seen["fontSize"]) == ("19px", 19)


def test_the_editors_first_frame_after_a_reload_has_the_theme_whose_answer_came_late(active):
    seen = drive(active, "first_frame_theme")
    assert seen["firstLine"] == seen["settled"] == "rgb(17, 20, 24)"


# Each setting from its default to the other value, as the second window's Monaco shows it.
FLIPPED = {"Word wrap": True, "Minimap": True, "Line numbers": False, "Hover": False, "Parameter hints": False,
           "Quick suggestions": False, "Suggestions on trigger characters": False, "Insert spaces": False,
           "Font family": "monospace"}


def test_every_editor_setting_and_the_watcher_follow_in_a_second_window_and_survive_a_reload(active):
    seen = drive(active, "editor_settings", flipped=FLIPPED)
    for name, value in FLIPPED.items():
        assert seen["before"][name] != value, name
        assert seen["other"][name] == value and seen["reloaded"][name] == value, name
    assert seen["otherWatcher"] == {"Watcher mode": "off", "Poll interval": "2500"}
    assert seen["autoSaved"] is True
    assert seen["reloadedFields"] == {"Watcher mode": "off", "Poll interval": "2500", "Auto save": True}


def test_a_dark_and_a_light_theme_colour_editor_terminal_and_page(active):
    seen = drive(active, "themes")
    assert seen["systemDark"]["kind"] == "dark" and seen["start"]["kind"] == "light"
    assert seen["previewed"]["editor"] != seen["start"]["editor"] and seen["escaped"] == seen["start"]
    assert seen["dark"]["kind"] == "dark" and seen["light"]["kind"] == "light"
    assert seen["dark"]["editor"] != seen["light"]["editor"]
    assert seen["dark"]["terminal"] != seen["light"]["terminal"]
    assert seen["dark"]["page"] != seen["light"]["page"]
    assert seen["reloaded"]["editor"] == seen["light"]["editor"]


def test_a_second_window_follows_a_theme_change_and_a_language_back_end_switch(active):
    seen = drive(active, "follow_theme_and_backend")
    assert seen["otherTheme"]["kind"] == "dark" and seen["otherTheme"]["editor"] is not None
    assert seen["otherBackends"] == ["code-server", "web-workers", "code-server"]


def test_an_uploaded_package_brings_its_theme_and_grammar_until_disabled_and_uninstalled(active, workdir):
    package = vsix(workdir / "tomlish-1.2.3.vsix", MANIFEST,
                   {"syntaxes/toml.tmLanguage.json": json.dumps(GRAMMAR), "themes/dark.json": json.dumps(THEME),
                    "icon.png": png(24, 24)})
    seen = drive(active, "extension", vsix=str(package))
    assert seen["installed"] == "Tomlish 1.2.3 installed."
    assert seen["listed"] == ["Tomlish"] and seen["meta"].startswith("Tester · 1.2.3 · installed · Enabled")
    assert seen["iconWidth"] == 24
    assert "Tester Dark" in seen["themesInstalled"] and "Tester Dark" not in seen["themesDisabled"]
    assert seen["keyColour"] == "rgb(255, 0, 170)"
    assert seen["remaining"] == 0


ADAPTER_ENTRY = ROOT / "app/apps/code_zov/workbench_protocol_proxy/node_workbench_adapter/dist/server/server.mjs"


def adapter_pids(project):
    """The workbench adapter programs running for `project`."""
    found = []
    for pid in (int(entry.name) for entry in Path("/proc").iterdir() if entry.name.isdigit()):
        try:
            command = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if (str(ADAPTER_ENTRY).encode() in command and pid_alive(pid)
                and environ_of(pid).get("ZOV_PROJECT_ROOT") == os.path.realpath(project)):
            found.append(pid)
    return found


def adapter_state(server):
    """The adapter's state as a window connecting now is told it."""
    ui = UiClient(server.url, "client_instance_id=client_bbbbbbbbbbbb")
    try:
        return ui.wait("ui.adapter.state")[0]
    finally:
        ui.close()


def test_installing_and_enabling_a_package_bring_up_the_workbench_adapter(active, workdir):
    server, project = active
    package = vsix(workdir / "tomlish-1.2.3.vsix", MANIFEST, {"themes/dark.json": json.dumps(THEME)})
    ready = {"status": "ready", "project": os.path.realpath(project), "error": None}

    def adapter():
        # Ready, with its one program running for the project.
        wait_for(lambda: adapter_state(server) == ready, timeout=60, interval=0.5)
        (pid,) = wait_for(lambda: adapter_pids(project))
        return pid

    def end_adapter():
        for pid in adapter_pids(project):
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not adapter_pids(project))
    assert adapter_pids(project) == []
    try:
        seen = drive(active, "adapter_on_install", vsix=str(package), asks={"adapter": adapter, "end adapter": end_adapter})
    finally:
        end_adapter()
    assert seen["installed"] == "Tomlish 1.2.3 installed."
    assert seen["first"] != seen["second"]
    assert "Tester Dark" not in seen["themesDisabled"] and "Tester Dark" in seen["themesEnabled"]


def test_a_package_installed_while_the_app_was_stopped_is_listed_with_its_theme(request, server_env, workdir):
    server_env["ZOV_DATA_HOME"] = str(workdir / "data")
    package = vsix(workdir / "tomlish-1.2.3.vsix", MANIFEST, {"themes/dark.json": json.dumps(THEME)})
    made = subprocess.run(["/usr/bin/python3", "-c", INSTALLED_BEFORE, str(package)], cwd=ROOT,
                          env={**server_env, "PYTHONPATH": str(ROOT)}, capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stderr
    seen = drive(started(request, server_env, workdir), "listed")
    assert seen["listed"] == ["Tomlish"]
    assert "Tester Dark" in seen["themes"]


NEEDY = {**MANIFEST, "name": "needy", "extensionDependencies": ["tester.missing-helper"]}


def test_a_failed_installation_shows_code_servers_sentence(request, server_env, workdir):
    server_env["ZOV_FAKE_EXTENSIONS"] = "fail-stdout"
    active = request.getfixturevalue("active")
    seen = drive(active, "refused", vsix=str(vsix(workdir / "tomlish-1.2.3.vsix", MANIFEST, {})))
    assert seen["message"] == "code-server install failed (rc=1): cannot install: stdout only"
    assert seen["kind"] == "error" and seen["remaining"] == 0


@pytest.mark.parametrize("name, content, message", [
    ("broken.vsix", b"this is not a zip archive", "Not a valid .vsix package: broken.vsix"),
    ("needy.vsix", NEEDY, "Extensions this package needs are not installed: tester.missing-helper"),
])
def test_a_refused_package_shows_the_installations_sentence(active, workdir, name, content, message):
    package = workdir / name
    if isinstance(content, bytes):
        package.write_bytes(content)
    else:
        vsix(package, content, {})
    seen = drive(active, "refused", vsix=str(package))
    assert seen["message"] == message
    assert seen["kind"] == "error" and seen["remaining"] == 0


def test_a_type_error_reaches_problems_and_the_language_worker_completes(active):
    seen = drive(active, "typescript", others=["data.json", "style.css"])
    assert "not assignable to type 'number'" in seen["problem"]
    assert "line 1" in seen["where"]
    # One of each count is said in the singular.
    assert (seen["status"], seen["summary"]) == ("Problems: 1 error, 0 warnings", "1 error, 0 warnings, 0 infos")
    assert seen["completion"].startswith("filter")
    assert seen["cursorLine"] == 1
    assert "const count: number" in seen["hover"]
    assert seen["others"] == {"data.json": {"severity": "error", "message": "Trailing comma"},
                              "style.css": {"severity": "warning", "message": "Unknown property: 'colr'"}}
    assert seen["exported"].startswith("Exported to .code_zov/diagnostics/problems-")
    assert "src/bad.ts:1:7: error: Type 'string' is not assignable to type 'number'." in seen["exportedText"]
    assert seen["unmentioned"] == "Show an app in the sidebar to mention a problem to it."
    assert seen["named"] == {"Settings": 1, "Extensions": 1, "Export": 1, "Mention": 1}


def test_javascript_and_html_are_served_by_the_browsers_language_workers(active):
    seen = drive(active, "javascript_html")
    assert seen["jsProblem"]["severity"] == "error" and seen["jsProblem"]["message"] == "Expression expected."
    assert "line 2" in seen["jsProblem"]["where"]
    assert seen["jsCompletion"].startswith("filter")
    assert seen["htmlCompletion"].startswith("button")
    assert "The body element represents the content of the document." in seen["htmlHover"]


def test_toml_and_shell_files_are_coloured_by_the_grammars_the_worker_ships(without_code_server):
    # Without code-server no extension can be installed: every grammar comes from the worker.
    seen = drive(without_code_server, "shipped_grammars", words={"config.toml": "name", "scripts/build.sh": "if"})
    toml, shell = seen["config.toml"], seen["scripts/build.sh"]
    assert (toml["language"], toml["scope"]) == ("toml", "variable.other.key.toml")
    assert (shell["language"], shell["scope"]) == ("shellscript", "keyword.control.if.shell")
    assert toml["colour"] != toml["text"] and shell["colour"] != shell["text"]


def test_a_problem_mentioned_reaches_the_app_shown_in_the_sidebar(sidebar_server, server_env, workdir):
    project = git_project(workdir / "repo", FILES)
    make_active_project(server_env, project)
    start_code_app(Api(sidebar_server))
    seen = drive_page("settings_page", sidebar_server, project, "problem_mention", app="Notes")
    assert seen["status"] == "Mentioned src/bad.ts:1 in the sidebar."
    (mention,) = seen["mentions"]
    bad = str(project / "src" / "bad.ts")
    assert (mention["path"], mention["source"], mention["lineNo"]) == (bad, "diagnostics", 1)
    assert "not assignable to type 'number'" in mention["content"]


def test_the_extensions_diagnostics_reach_problems_and_the_open_file(reporting):
    server, project, adapter = reporting
    lint, readme = str(project / "src" / "lint.py"), str(project / "README.md")
    report(adapter, "python", {lint: [{"severity": 8, "message": "undefined name 'x'", "startLineNumber": 2,
                                       "startColumn": 7, "endLineNumber": 2, "endColumn": 8, "source": "pyflakes"}]})
    asks = {"report": lambda: report(adapter, "markdown", {readme: [
        {"severity": "warning", "message": "Heading without text", "startLineNumber": 3, "startColumn": 1}]})}
    seen = drive_page("settings_page", server, project, "extension_problems", asks=asks)
    assert seen["first"] == ["undefined name 'x'"] and seen["firstFile"] == lint
    assert sorted(seen["listed"]) == ["Heading without text", "undefined name 'x'"]
    assert seen["marked"] == ["3:Heading without text"]
    assert seen["cursorLine"] == 3


def test_switching_to_code_server_when_it_is_not_installed_says_so(without_code_server):
    seen = drive(without_code_server, "code_server")
    assert seen["message"].startswith("Code Server installation failed: ")
    assert seen["kind"] == "error" and seen["selected"] == seen["reloaded"] == "web-workers"
    line, details = seen["note"].split("\n", 1)
    assert line == (f"Extensions and Python's problems need code-server {PINNED_CODE_SERVER_VERSION}, "
                    "which is not installed. Details")
    assert details.strip().startswith("It cannot be installed here")
    assert f"install code-server {PINNED_CODE_SERVER_VERSION} by hand into /" in seen["note"]


def test_with_nothing_chosen_the_browsers_workers_are_shown_where_code_server_is_not_installed(without_code_server):
    seen = drive(without_code_server, "backend_unchosen")
    assert seen["selected"] == "web-workers"
    assert seen["outcome"] == "Code Server is not installed here; the browser's language workers serve the languages."


def test_with_nothing_chosen_code_server_is_shown_where_it_is_installed(active):
    seen = drive(active, "backend_unchosen")
    assert seen["selected"] == "code-server" and seen["outcome"] == ""


def test_switching_to_code_server_where_it_is_installed_serves_from_it(active):
    seen = drive(active, "code_server")
    assert seen["message"] == "Code Server serves the languages."
    assert seen["kind"] == "info" and seen["selected"] == seen["reloaded"] == "code-server"
    assert seen["note"] is False


def test_settings_extensions_and_problems_fit_a_small_window(active):
    seen = drive(active, "small")
    assert seen["outside"] == {"settings": [], "extensions": [], "problems": []}


def test_the_command_palette_offers_page_and_editor_commands(active):
    offered = ["View: Explorer", "Preferences: Color Theme", "Run: Run Active File", "Git: Commit",
               "Terminal: New Terminal", "View: Projects", "Extensions: Install from VSIX…", "Go to File…"]
    seen = drive(active, "palette", offered=offered)
    assert seen["offered"] == {name: True for name in offered}
    assert seen["projects"] is True
    assert "View: Settings" in seen["settings"]
    assert "Preferences: Color Theme" in seen["theme"]
    assert seen["opened"] is True
