"""The folder the workbench was started in becomes the active project once per server run, recorded in
the history as an open from the page is; a later switch within the same run is kept."""

import pytest

from app.apps.code_zov.start_project import apply_start_project


def env(folder, run="velmor_run_1_100"):
    values = {"CODE_ZOV_START_PROJECT": str(folder)}
    if run is not None:
        values["FRAMEWORK_SHELLS_RUN_ID"] = run
    return values


@pytest.fixture
def record(tmp_path):
    return tmp_path / "data" / "start_project.json"


def test_the_start_folder_is_opened_and_recorded_like_an_open_from_the_page(history, tmp_path, record):
    folder = tmp_path / "work"
    folder.mkdir()
    assert apply_start_project(history, env(folder), record_path=record) == str(folder)
    assert history.get_active_project() == str(folder)
    assert history.list_projects()[0]["path"] == str(folder)
    assert history.list_projects()[0]["label"] == "work"


# (runs of the later starts, whether the user's switch in between survives)
@pytest.mark.parametrize("second_run, switch_kept", [
    ("velmor_run_1_100", True),   # the worker started again by the same server
    ("velmor_run_2_200", False),  # the server itself started again
])
def test_a_switch_in_the_page_is_kept_for_the_rest_of_the_run(history, tmp_path, record, second_run, switch_kept):
    start, other = tmp_path / "start", tmp_path / "other"
    start.mkdir()
    other.mkdir()
    apply_start_project(history, env(start), record_path=record)
    history.set_active_project(str(other))
    again = apply_start_project(history, env(start, second_run), record_path=record)
    assert again == (None if switch_kept else str(start))
    assert history.get_active_project() == str(other if switch_kept else start)


@pytest.mark.parametrize("values", [
    {},
    {"CODE_ZOV_START_PROJECT": "  "},
    {"CODE_ZOV_START_PROJECT": "/no/such/folder", "FRAMEWORK_SHELLS_RUN_ID": "r"},
])
def test_no_folder_or_a_missing_one_changes_nothing(history, tmp_path, record, values):
    kept = tmp_path / "kept"
    kept.mkdir()
    history.set_active_project(str(kept))
    assert apply_start_project(history, values, record_path=record) is None
    assert history.get_active_project() == str(kept)
    assert not record.exists()


def test_without_a_run_id_every_start_opens_the_folder(history, tmp_path, record):
    start, other = tmp_path / "start", tmp_path / "other"
    start.mkdir()
    other.mkdir()
    apply_start_project(history, env(start, run=None), record_path=record)
    history.set_active_project(str(other))
    assert apply_start_project(history, env(start, run=None), record_path=record) == str(start)


def test_the_record_is_kept_under_the_data_home(history, tmp_path, monkeypatch):
    folder = tmp_path / "work"
    folder.mkdir()
    apply_start_project(history, env(folder))
    assert (tmp_path / "data" / "code_zov" / "start_project.json").is_file()
