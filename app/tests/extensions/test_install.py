"""Installing and removing user extensions through the stand-in code-server command line."""

import os
import time

import pytest

from app.apps.code_zov import extension_registry as er
from app.apps.code_zov.code_server_install_state import clear_installation
from app.apps.code_zov.extension_registry import install
from app.tests.extensions.support import grammar_manifest, write_vsix

NOT_INSTALLED = "ZOV's managed Code Server is not installed. Select Code Server in Languages & Extensions first."


def package(tmp_path, name="Thing", publisher="Pub", version="1.0.0", *, file_name=None, **extra):
    manifest = {"name": name, "publisher": publisher, "version": version, **extra}
    return write_vsix(tmp_path / "downloads" / (file_name or f"{publisher}.{name}-{version}.vsix"), manifest)


def test_install_records_the_eight_arguments_and_picks_the_extension(layout, tmp_path, capsys):
    vsix = package(tmp_path, contributes=grammar_manifest("thing", "thing")["contributes"])
    link = tmp_path / "link.vsix"
    link.symlink_to(vsix)
    result = er.install_extension(str(link))
    data_dir = str(layout.extensions_dir.parent)
    assert layout.calls() == [["--install-extension", str(vsix), "--user-data-dir", data_dir, "--extensions-dir",
                               str(layout.extensions_dir), "--force"]]
    assert list(result) == ["ok", "extension", "registry_summary"]
    assert result["extension"]["id"] == "Pub.Thing" and result["extension"]["source"] == "user"
    assert result["registry_summary"] == {"total_extensions": 1, "total_slots": 1}
    out = capsys.readouterr().out.splitlines()
    assert out[0] == " ".join(["[ext_registry] installing:", str(layout.launcher), "--install-extension", str(vsix),
                               "--user-data-dir", data_dir, "--extensions-dir", str(layout.extensions_dir), "--force"])
    assert out[1] == "[ext_registry] install stdout: Extension 'pub.thing-1.0.0' was successfully installed."
    assert "[thing]" in layout.settings_path.read_text()


def test_uninstall_records_the_seven_arguments(layout, tmp_path, capsys):
    er.install_extension(str(package(tmp_path)))
    capsys.readouterr()
    result = er.uninstall_extension("Pub.Thing")
    assert layout.calls()[-1] == ["--uninstall-extension", "Pub.Thing", "--user-data-dir",
                                  str(layout.extensions_dir.parent), "--extensions-dir", str(layout.extensions_dir)]
    assert result == {"ok": True, "uninstalled_id": "Pub.Thing",
                      "registry_summary": {"total_extensions": 0, "total_slots": 0}}
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("[ext_registry] uninstalling: ") and "--force" not in out[0]
    assert out[1] == "[ext_registry] uninstall stdout: Extension 'Pub.Thing' was successfully uninstalled!"


@pytest.mark.parametrize("mode, message", [
    ("fail-stdout", "code-server {action} failed (rc=1): cannot install: stdout only"),
    ("fail-silent", "code-server {action} failed (rc=1): "),
    ("signal", "code-server {action} failed (rc=-9): "),
])
def test_failures_report_status_and_detail_and_rescan_nothing(layout, tmp_path, monkeypatch, mode, message):
    vsix = package(tmp_path)
    er.install_extension(str(vsix))
    before = layout.registry_path.read_bytes()
    monkeypatch.setenv("ZOV_FAKE_EXTENSIONS", mode)
    with pytest.raises(RuntimeError) as failure:
        er.install_extension(str(vsix))
    assert str(failure.value) == message.format(action="install")
    with pytest.raises(RuntimeError) as failure:
        er.uninstall_extension("Pub.Thing")
    assert str(failure.value) == message.format(action="uninstall")
    assert layout.registry_path.read_bytes() == before


def test_a_hang_with_a_grandchild_holding_stdout_is_cut_at_the_limit(layout, tmp_path, monkeypatch):
    monkeypatch.setenv("ZOV_FAKE_EXTENSIONS", "hang")
    monkeypatch.setattr(install, "INSTALL_TIMEOUT_S", 1.0)
    with pytest.raises(TimeoutError):  # returns although the grandchild holds the output pipes
        er.install_extension(str(package(tmp_path)))
    grandchild = int((layout.launcher.parent / "grandchild.pid").read_text())
    assert _gone(grandchild)
    assert not layout.registry_path.exists()


def _gone(pid):
    for _ in range(100):
        try:
            state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return True
        if state in ("Z", "X"):
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("name, kind, error, message", [
    ("x.vsix", "directory", FileNotFoundError, "VSIX file not found: {path}"),
    ("missing.vsix", "missing", FileNotFoundError, "VSIX file not found: {path}"),
    ("Pub.Thing.VSIX", "file", ValueError, "Not a .vsix file: {path}"),
    ("thing.zip", "file", ValueError, "Not a .vsix file: {path}"),
    ("broken.vsix", "not a zip", ValueError, "Not a valid .vsix package: {resolved}"),
])
def test_file_checks_come_before_any_command(layout, tmp_path, name, kind, error, message):
    path = tmp_path / name
    if kind == "directory":
        path.mkdir()
    elif kind == "file":
        write_vsix(path, {"name": "a", "publisher": "b", "version": "1"})
    elif kind == "not a zip":
        path.write_text("plain")
    with pytest.raises(error) as failure:
        er.install_extension(str(path))
    assert str(failure.value) == message.format(path=path, resolved=os.path.realpath(path))
    assert layout.calls() == []


def test_only_a_resolved_package_path_reaches_the_command_line(layout, tmp_path):
    vsix = package(tmp_path)
    for spec in ["ms-python.python", "https://example.invalid/x.vsix", "relative.vsix", str(tmp_path / "none.vsix")]:
        with pytest.raises(ValueError, match="^Not a .vsix file: "):
            er._run_code_server_extension_install(spec)
    assert layout.calls() == []
    er._run_code_server_extension_install(str(vsix))
    assert layout.calls()[0][1] == str(vsix)


def test_missing_dependencies_are_refused_before_any_command(layout, tmp_path):
    layout.builtin("python", grammar_manifest("python", "python"))
    er.scan_and_rebuild()
    vsix = package(tmp_path, extensionDependencies=["vscode.Python", "ms.remote"],
                   extensionPack=["ms.remote", "other.pack", 3])
    with pytest.raises(ValueError) as failure:
        er.install_extension(str(vsix))
    assert str(failure.value) == "Extensions this package needs are not installed: ms.remote, other.pack"
    assert layout.calls() == []
    er.install_extension(str(package(tmp_path, name="remote", publisher="ms")))
    er.install_extension(str(package(tmp_path, name="pack", publisher="other")))
    assert er.install_extension(str(vsix))["extension"]["id"] == "Pub.Thing"


def test_expected_id_in_another_case_and_a_builtin_id(layout, tmp_path):
    assert er.install_extension(str(package(tmp_path)), expected_ext_id="PUB.THING")["extension"]["id"] == "Pub.Thing"
    layout.builtin("python", grammar_manifest("python", "python"))
    with pytest.raises(RuntimeError) as failure:
        er.install_extension(str(package(tmp_path, name="other")), expected_ext_id="vscode.python")
    assert str(failure.value) == "code-server reported success but vscode.python was not installed"
    assert "vscode.python" in layout.registry()["extensions"]  # rescanned all the same


def test_the_stem_picks_among_several_user_extensions(layout, tmp_path):
    er.install_extension(str(package(tmp_path, name="first")))
    er.install_extension(str(package(tmp_path, name="second")))
    # the stem "pub.first-1.0.0" lies in the first extension's folder name, lower-cased
    picked = er.install_extension(str(package(tmp_path, name="first", file_name="PUB.First-1.0.0.vsix")))
    assert picked["extension"]["id"] == "Pub.first"
    unrelated = er.install_extension(str(package(tmp_path, name="third", file_name="download.vsix")))
    assert unrelated["extension"]["id"] == "Pub.third"  # no folder holds the stem: the last of the scan


def test_no_user_extension_after_install_gives_null(layout, tmp_path):
    vsix = package(tmp_path)
    layout.write_list([])
    result = install._post_install_result(vsix_stem="whatever")
    assert (result["ok"], result["extension"]) == (True, None)
    assert er.install_extension(str(vsix))["extension"]["id"] == "Pub.Thing"


def test_uninstall_refusals(layout, tmp_path):
    layout.builtin("python", grammar_manifest("python", "python"))
    er.install_extension(str(package(tmp_path)))
    with pytest.raises(ValueError, match=r"^Cannot uninstall builtin extension: vscode.python. Use toggle instead.$"):
        er.uninstall_extension("vscode.python")
    with pytest.raises(ValueError, match="^Extension not found: pub.thing$"):
        er.uninstall_extension("pub.thing")
    assert len(layout.calls()) == 1


def test_without_an_installation_nothing_runs(layout, tmp_path):
    er.install_extension(str(package(tmp_path)))
    clear_installation()
    with pytest.raises(ValueError, match="^Extension not found: x.y$"):
        er.uninstall_extension("x.y")
    for attempt in (lambda: er.install_extension(str(package(tmp_path, name="b"))),
                    lambda: er.uninstall_extension("Pub.Thing")):
        with pytest.raises(RuntimeError) as failure:
            attempt()
        assert str(failure.value) == NOT_INSTALLED
    assert len(layout.calls()) == 1
