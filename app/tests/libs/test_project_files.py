"""A file the app keeps in the user's project gets the modes a project file gets: a new one 0666 less
the umask, one already there keeps its own; the app's own state files stay owner-only beside it."""

import os
import stat

import pytest

from app.libs.durable_files import replace_file_unique, replace_project_file

UMASKS = [0o022, 0o002, 0o077]


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.mark.parametrize("umask", UMASKS, indirect=True, ids=oct)
def test_a_new_project_file_gets_the_umasks_mode_and_a_state_file_stays_private(tmp_path, umask):
    replace_project_file(tmp_path / "run.json", b"new", ".run.json.")
    replace_file_unique(tmp_path / "state.json", b"new", ".state.json.")
    assert (tmp_path / "run.json").read_bytes() == b"new" and mode(tmp_path / "run.json") == 0o666 & ~umask
    assert mode(tmp_path / "state.json") == 0o600
    assert sorted(os.listdir(tmp_path)) == ["run.json", "state.json"]


@pytest.mark.parametrize("umask", UMASKS, indirect=True, ids=oct)
@pytest.mark.parametrize("there", [0o640, 0o600, 0o664, 0o755])
def test_a_project_file_there_keeps_its_mode(tmp_path, umask, there):
    target = tmp_path / "run.json"
    target.write_text("old")
    target.chmod(there)
    replace_project_file(target, b"new")
    assert target.read_bytes() == b"new" and mode(target) == there


@pytest.mark.parametrize("umask", [0o022, 0o002], indirect=True, ids=oct)
def test_a_link_at_the_name_is_replaced_by_a_new_file_not_followed(tmp_path, umask):
    outside = tmp_path / "outside"
    outside.write_text("keep")
    outside.chmod(0o600)
    (tmp_path / "project").mkdir()
    target = tmp_path / "project" / "run.json"
    target.symlink_to(outside)
    replace_project_file(target, b"new")
    assert outside.read_text() == "keep" and mode(outside) == 0o600
    assert not target.is_symlink() and target.read_bytes() == b"new" and mode(target) == 0o666 & ~umask


def test_a_failed_write_leaves_the_file_and_no_temporary(tmp_path, umask):
    target = tmp_path / "run.json"
    target.write_text("old")
    (tmp_path / "sub").mkdir()
    with pytest.raises(IsADirectoryError):
        replace_project_file(tmp_path / "sub", b"new")
    assert target.read_text() == "old" and sorted(os.listdir(tmp_path)) == ["run.json", "sub"]
