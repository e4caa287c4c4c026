import logging
import os
import pwd
import stat

import pytest

from app.apps.code_zov.node_compile_cache import node_compile_cache

UNAVAILABLE = "[workbench-adapter] compile cache unavailable: "
NOT_PRIVATE = "compile cache must be an owned private directory"


@pytest.fixture
def cache_home(tmp_path, monkeypatch):
    home = tmp_path / "cache"
    monkeypatch.setenv("ZOV_CACHE_HOME", str(home))
    previous = os.umask(0o022)
    yield home
    os.umask(previous)


def _mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_a_fresh_cache_home_gets_a_private_folder_once(cache_home, caplog):
    caplog.set_level(logging.WARNING)
    path = node_compile_cache("workbench-adapter")
    assert path == str(cache_home / "node_compile" / "workbench-adapter")
    assert _mode(path) == 0o700
    # the folders made above it are private too, whatever the umask would give
    assert _mode(cache_home / "node_compile") == _mode(cache_home) == 0o700
    before = os.lstat(path)
    assert node_compile_cache("workbench-adapter") == path
    assert (os.lstat(path).st_mode, os.lstat(path).st_mtime_ns) == (before.st_mode, before.st_mtime_ns)
    assert caplog.messages == []


def _open_folder(target):
    target.mkdir(parents=True)
    target.chmod(0o755)


def _link_to_private(target):
    private = target.parent / "private"
    private.mkdir(parents=True, mode=0o700)
    target.symlink_to(private)


def _owned_by_nobody(target):
    target.mkdir(parents=True, mode=0o700)
    nobody = pwd.getpwnam("nobody")
    os.chown(target, nobody.pw_uid, nobody.pw_gid)


def _file_in_the_way(target):
    target.parent.mkdir(parents=True)
    target.write_text("not a folder")


@pytest.mark.parametrize("prepare, error", [
    (_open_folder, NOT_PRIVATE),
    (_link_to_private, NOT_PRIVATE),
    (_owned_by_nobody, NOT_PRIVATE),
    (_file_in_the_way, "File exists"),
])
def test_a_folder_not_private_is_refused_untouched(cache_home, caplog, prepare, error):
    if prepare is _owned_by_nobody and os.geteuid() != 0:
        pytest.skip("changing a folder's owner needs root")
    target = cache_home / "node_compile" / "workbench-adapter"
    prepare(target)
    before = os.lstat(target)
    caplog.set_level(logging.WARNING)
    assert node_compile_cache("workbench-adapter") == ""
    assert len(caplog.messages) == 1
    assert caplog.messages[0].startswith(UNAVAILABLE) and error in caplog.messages[0]
    after = os.lstat(target)
    assert (after.st_mode, after.st_uid, after.st_ino) == (before.st_mode, before.st_uid, before.st_ino)


def test_a_linked_cache_home_is_resolved(tmp_path, monkeypatch):
    real = tmp_path / "real-cache"
    real.mkdir()
    (tmp_path / "linked").symlink_to(real)
    monkeypatch.setenv("ZOV_CACHE_HOME", str(tmp_path / "linked"))
    path = node_compile_cache("workbench-adapter")
    assert path == str(real / "node_compile" / "workbench-adapter")
    assert os.path.realpath(path) == path
