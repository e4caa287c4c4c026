"""The managed installation on disk, the current one, its built-in folder and its command
environment, against real folders, links and permissions."""

import os

import pytest

from app.apps.code_zov import extension_registry as er
from app.apps.code_zov.code_server_install_state import clear_installation
from app.apps.code_zov.code_server_identity import CodeServerInstallation

CANDIDATES = {
    "versioned": "lib/code-server-4.130.0/lib/vscode",
    "package": "lib/code-server/lib/vscode",
    "lib": "lib/vscode",
    "plain": "vscode",
}


@pytest.mark.parametrize("present, expected", [
    (["versioned", "plain"], "versioned"),
    (["package", "lib", "plain"], "package"),
    (["lib", "plain"], "lib"),
    (["plain"], "plain"),
    ([], None),
])
def test_the_first_candidate_with_extensions_wins(layout, present, expected):
    import shutil
    shutil.rmtree(layout.version_root / "lib")
    for name in present:
        (layout.version_root / CANDIDATES[name] / "extensions").mkdir(parents=True)
    found = er.zov_managed_code_server_installation("4.130.0")
    assert found == CodeServerInstallation(
        executable=layout.launcher, source="zov-managed",
        vscode_root=None if expected is None else layout.version_root / CANDIDATES[expected])


def test_a_candidate_without_extensions_folder_does_not_count(layout):
    import shutil
    shutil.rmtree(layout.builtin_dir)
    (layout.version_root / "vscode" / "extensions").mkdir(parents=True)
    assert er.zov_managed_code_server_installation("4.130.0").vscode_root == layout.version_root / "vscode"


def test_a_link_out_of_the_version_root_is_skipped(layout, tmp_path):
    import shutil
    shutil.rmtree(layout.version_root / "lib")
    outside = tmp_path / "elsewhere"
    (outside / "extensions").mkdir(parents=True)
    (layout.version_root / "lib").mkdir()
    (layout.version_root / "lib" / "vscode").symlink_to(outside)
    (layout.version_root / "vscode" / "extensions").mkdir(parents=True)
    assert er.zov_managed_code_server_installation("4.130.0").vscode_root == layout.version_root / "vscode"


def test_a_link_inside_the_version_root_counts(layout):
    import shutil
    shutil.rmtree(layout.version_root / "lib")
    (layout.version_root / "real" / "extensions").mkdir(parents=True)
    (layout.version_root / "vscode").symlink_to(layout.version_root / "real")
    assert er.zov_managed_code_server_installation("4.130.0").vscode_root == layout.version_root / "vscode"


@pytest.mark.parametrize("launcher", ["not executable", "directory", "missing", "dangling link"])
def test_an_unusable_launcher_gives_nothing_even_with_a_distribution(layout, launcher):
    layout.launcher.unlink()
    if launcher == "not executable":
        layout.launcher.write_text("#!/bin/sh\n")
        layout.launcher.chmod(0o644)
    elif launcher == "directory":
        layout.launcher.mkdir()
        layout.launcher.chmod(0o755)
    elif launcher == "dangling link":
        layout.launcher.symlink_to(layout.tmp_path / "nowhere")
    assert er.zov_managed_code_server_installation("4.130.0") is None
    assert er._path_is_executable(layout.launcher) is False


def test_another_version_is_looked_for_under_its_own_root(layout):
    assert er.zov_managed_code_server_installation("4.129.0") is None


@pytest.mark.parametrize("old, expected", [
    (None, "{dir}"),
    ("", "{dir}"),
    ("/usr/bin:/bin", "{dir}:/usr/bin:/bin"),
    (" /a: :/b:", "{dir}: /a: :/b:"),
])
def test_the_command_environment_puts_the_launcher_first(layout, monkeypatch, old, expected):
    if old is None:
        monkeypatch.delenv("PATH", raising=False)
    else:
        monkeypatch.setenv("PATH", old)
    monkeypatch.setenv("ZOV_SOME_SETTING", "kept")
    installation = er.zov_managed_code_server_installation("4.130.0")
    env = er._code_server_subprocess_env(installation)
    assert env["PATH"] == expected.format(dir=layout.launcher.parent)
    assert {key: value for key, value in env.items() if key != "PATH"} == {
        key: value for key, value in os.environ.items() if key != "PATH"}


def test_the_current_installation_and_its_builtin_folder(layout):
    assert er.resolve_code_server_installation().vscode_root == layout.vscode_root
    assert er.resolve_code_server_executable() == str(layout.launcher)
    assert er._find_builtin_extensions_dir() == str(layout.builtin_dir)


def test_without_an_installation_the_builtin_folder_is_the_sentinel_and_scans_empty(layout, capsys):
    clear_installation()
    assert er.resolve_code_server_installation() is None
    assert er.resolve_code_server_executable() is None
    sentinel = er._find_builtin_extensions_dir()
    assert sentinel == str(layout.tmp_path / "data" / "code_server" / "4.130.0" / ".missing" / "extensions")
    assert er._scan_builtin_extensions() == {}
    assert capsys.readouterr().out == f"[ext_registry] builtin dir not found: {sentinel}\n"
    assert not os.path.exists(sentinel)
