"""Writers of run_profiles.json under faults: killed mid-write, read during saves, links at the
file's name and at the old temporary name, and the system calls that make a write durable; and the
modes it is written with, those of a project file."""

import json
import os
import random
import signal
import stat
import subprocess
import threading
import time

import pytest

from app.apps.code_zov import runner_profiles as rp
from app.tests.worker_core.support import PYTHON, ROOT, run_child

SAVER = """
import json, sys
from app.apps.code_zov import runner_profiles as rp
count = 0
while True:
    count += 1
    profiles = [{"profileId": f"p{i}", "include": ["*.py"] * 50, "exec": "python", "args": [str(count)] * 40}
                for i in range(count % 7 + 1)]
    rp.save_run_profiles_config(sys.argv[1], json.dumps(profiles))
    if count == 3:
        print("saving", flush=True)
"""


def test_a_saver_killed_at_random_always_leaves_one_whole_write(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    for _ in range(8):
        child = subprocess.Popen([PYTHON, "-c", SAVER, str(tmp_path)], env=env, stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "saving\n"
        time.sleep(random.uniform(0, 0.05))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        config = json.loads(rp.run_profiles_config_path(tmp_path).read_text())
        profiles = rp.load_run_profiles(tmp_path)
        assert len({profile.args for profile in profiles}) == 1 and len(profiles) == len(config["profiles"])


def test_readers_during_saves_never_see_invalid_json(tmp_path):
    stop = threading.Event()
    faults: list[BaseException] = []
    seen = [0]

    def project():
        while not stop.is_set():
            try:
                seen[0] += len(rp.load_run_profiles(tmp_path))
            except BaseException as error:  # noqa: BLE001 - any failure is the finding
                faults.append(error)
                return

    readers = [threading.Thread(target=project) for _ in range(4)]
    for reader in readers:
        reader.start()
    try:
        for count in range(1000):
            rp.save_run_profiles_config(tmp_path, json.dumps(
                [{"profileId": f"p{i}", "include": "*.py", "exec": "x"} for i in range(count % 5 + 1)]))
    finally:
        stop.set()
        for reader in readers:
            reader.join()
    assert faults == [] and seen[0] > 0


def test_links_at_the_name_are_replaced_not_followed(tmp_path):
    outside = tmp_path / "bashrc"
    outside.write_text("keep\n")
    project = tmp_path / "project"
    (project / ".code_zov").mkdir(parents=True)
    for name in ("run_profiles.json", "run_profiles.json.tmp"):
        (project / ".code_zov" / name).symlink_to(outside)
    rp.save_run_profiles_config(project, "[]")
    rp.set_run_save_warning(project, profile_id=None, enabled=False)
    rp.install_default_page_preview_profile(project)
    assert outside.read_text() == "keep\n"
    target = project / ".code_zov" / "run_profiles.json"
    assert not target.is_symlink() and json.loads(target.read_text())["fallback"] == {"showSaveWarning": False}
    assert sorted(p.name for p in target.parent.iterdir()) == ["run_profiles.json", "run_profiles.json.tmp"]


def test_a_save_creates_exclusively_syncs_renames_and_syncs_the_folder(tmp_path):
    trace = tmp_path / "trace"
    project = tmp_path / "project"
    completed = subprocess.run(
        ["strace", "-f", "-e", "trace=openat,fsync,rename,renameat,renameat2", "-o", str(trace), PYTHON, "-c",
         "import sys; from app.apps.code_zov import runner_profiles as rp; rp.save_run_profiles_config(sys.argv[1], '[]')",
         str(project)], env=dict(os.environ, PYTHONPATH=str(ROOT)), capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    lines = trace.read_text().splitlines()
    folder = str(project / ".code_zov")
    create = next(i for i, line in enumerate(lines) if f'"{folder}/.run_profiles.json.' in line and "O_EXCL" in line)
    fd = lines[create].rsplit("=", 1)[1].strip()
    synced = next(i for i, line in enumerate(lines) if i > create and line.split(None, 1)[1].startswith(f"fsync({fd})"))
    renamed = next(i for i, line in enumerate(lines) if i > synced and "rename" in line
                   and f'"{folder}/run_profiles.json"' in line)
    opened_folder = next(i for i, line in enumerate(lines) if i > renamed and f'"{folder}"' in line and "openat" in line)
    folder_fd = lines[opened_folder].rsplit("=", 1)[1].strip()
    assert any(line.split(None, 1)[1].startswith(f"fsync({folder_fd})") for line in lines[opened_folder:])


def test_install_holds_the_writers_lock(tmp_path):
    completed = run_child(f"""
        import threading
        from app.apps.code_zov import runner_profiles as rp
        done = threading.Event()
        with rp._config_lock:
            worker = threading.Thread(target=lambda: (rp.install_default_page_preview_profile({str(tmp_path)!r}),
                                                      done.set()))
            worker.start()
            print("waited" if not done.wait(0.5) else "ran")
        worker.join()
        print(rp.load_run_profiles({str(tmp_path)!r})[0].profile_id)
    """)
    assert completed.stdout.split() == ["waited", "page-preview"], completed.stderr


WRITERS = [
    lambda root: rp.save_run_profiles_config(root, "[]"),
    lambda root: rp.set_run_save_warning(root, profile_id=None, enabled=False),
    lambda root: rp.install_default_page_preview_profile(root),
]


@pytest.mark.parametrize("umask", [0o022, 0o002], indirect=True, ids=oct)
@pytest.mark.parametrize("write", WRITERS, ids=["save", "save warning", "default profile"])
def test_the_file_and_its_folder_get_the_modes_of_a_project_file(tmp_path, umask, write):
    mode = lambda path: stat.S_IMODE(os.lstat(path).st_mode)  # noqa: E731
    write(tmp_path)
    target = rp.run_profiles_config_path(tmp_path)
    assert mode(target) == 0o666 & ~umask and mode(target.parent) == 0o777 & ~umask
    assert os.listdir(target.parent) == ["run_profiles.json"]
    # One already there keeps the mode its owner gave it.
    target.chmod(0o640)
    for again in WRITERS:
        again(tmp_path)
    assert mode(target) == 0o640
