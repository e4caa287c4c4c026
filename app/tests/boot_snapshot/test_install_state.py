"""The managed code-server installation record in the real intelligence state file."""

import json
import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from app.apps.code_zov import code_server_install_state as cis
from app.apps.code_zov.code_server_bootstrap import inspect_code_server_prerequisite, install_code_server_installation
from app.apps.code_zov.code_server_identity import CodeServerInstallation, zov_managed_code_server_root
from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.apps.code_zov.intelligence_state import IntelligenceStateStore
from app.tests.boot_snapshot.support import install_fake_launcher
from app.tests.worker_core.support import run_child


@pytest.mark.parametrize("env, expected", [
    ({"ANDROID_ROOT": "", "PREFIX": "/data/data/com.termux/files/usr"}, "termux"),
    ({"ANDROID_DATA": "/data"}, "termux"),
    ({"ANDROID_ROOT": "/system"}, "termux"),
    ({"PREFIX": "/usr"}, "standalone"),
    ({}, "standalone"),
])
def test_default_layout(monkeypatch, env, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert cis.default_layout() == expected


def test_layout_paths_lie_under_the_data_home_and_unknown_layouts_are_standalone(tmp_path):
    root = tmp_path / "data" / "code_server" / "4.130.0"
    assert zov_managed_code_server_root() == tmp_path / "data" / "code_server"
    assert cis.installation_for_layout("termux") == CodeServerInstallation(
        root / "bin" / "code-server", root / "lib" / "code-server" / "lib" / "vscode", "zov-managed")
    assert cis.installation_for_layout("other") == cis.installation_for_layout("standalone") == CodeServerInstallation(
        root / "bin" / "code-server", root / "lib" / "code-server-4.130.0" / "lib" / "vscode", "zov-managed")


@pytest.mark.parametrize("entry, web_workers, expected", [
    ({"installed": True, "version": "4.129.0", "layout": "termux"}, False, None),
    ({"installed": "true", "version": "4.130.0", "layout": "termux"}, False, None),
    ({"installed": True, "version": "4.130.0", "layout": "macos"}, False, None),
    ({"installed": True, "layout": "termux"}, False, None),
    ({"installed": True, "version": "4.130.0", "layout": "standalone"}, False, "standalone"),
    ({"installed": True, "version": "4.130.0", "layout": "termux"}, False, "termux"),
    (None, True, None),
    (None, False, "standalone"),
])
def test_selection(entry, web_workers, expected):
    path = code_zov_paths().intelligence_state_path
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"version": 1, "webWorkersEnabled": web_workers, "codeServerInstallation": entry}))
    selected = cis.selected_installation()
    assert selected == (None if expected is None else cis.installation_for_layout(expected))


def test_recording_matches_by_paths_and_writes_only_on_change():
    standalone = cis.installation_for_layout("standalone")
    cis.record_installation(CodeServerInstallation(standalone.executable, standalone.vscode_root, "elsewhere"))
    path = code_zov_paths().intelligence_state_path
    assert json.loads(path.read_text())["codeServerInstallation"] == {
        "installed": True, "version": "4.130.0", "layout": "standalone"}
    before, content = os.stat(path), path.read_bytes()
    cis.record_installation(standalone)
    after = os.stat(path)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    with pytest.raises(ValueError, match="Code Server installation does not match a managed package layout"):
        cis.record_installation(CodeServerInstallation(standalone.executable.with_name("x"), None, "zov-managed"))
    assert path.read_bytes() == content
    cis.clear_installation()
    assert json.loads(path.read_text())["codeServerInstallation"] == {"installed": False}
    assert cis.selected_installation() is None


def test_record_and_clear_from_two_processes_always_leave_valid_json(tmp_path):
    script = """
        from app.apps.code_zov import code_server_install_state as cis
        for _ in range(60):
            if "KIND" == "record":
                cis.record_installation(cis.installation_for_layout("termux"))
            else:
                cis.clear_installation()
            cis.selected_installation()
    """
    with ThreadPoolExecutor(2) as pool:
        done = list(pool.map(lambda kind: run_child(script.replace("KIND", kind)), ["record", "clear"]))
    assert all(child.returncode == 0 for child in done), [child.stderr for child in done]
    state = IntelligenceStateStore().read()
    assert state.installation in ({"installed": False}, {"installed": True, "version": "4.130.0", "layout": "termux"})


@pytest.mark.parametrize("mode, compatible", [("ok", True), ("missing", False), ("wrong-version", False)])
def test_the_prerequisite_asks_the_launcher_and_never_raises(mode, compatible):
    if mode != "missing":
        executable = install_fake_launcher()
        if mode == "wrong-version":
            executable.write_text(executable.read_text().replace('"4.130.0 ', '"4.129.0 '))
    prerequisite = inspect_code_server_prerequisite()
    payload = prerequisite.payload()
    assert prerequisite.compatible is compatible and payload["installed"] is compatible
    assert list(payload) == ["installed", "version", "layout", "executable", "reason"]
    assert payload["layout"] == "standalone" and (payload["reason"] == "") is compatible


def test_the_installer_confirms_and_records_or_names_the_versioned_root(tmp_path):
    cis.clear_installation()
    with pytest.raises(RuntimeError, match=str(tmp_path / "data" / "code_server" / "4.130.0")):
        install_code_server_installation()
    assert cis.selected_installation() is None
    install_fake_launcher()
    assert install_code_server_installation() == cis.installation_for_layout("standalone")
    assert cis.selected_installation() == cis.installation_for_layout("standalone")
