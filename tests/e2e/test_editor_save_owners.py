"""Saves from the editor channel through the real server and worker run as an ordinary user
(`setpriv`, as nobody): a file the user may not write is refused with a sentence, also when forced,
and stays as it was; another user's file the user may write keeps its owner."""

import hashlib
import os
import stat

import pytest

from apps_support import Api, start_apps_server
from code_app_support import WORKER_DIR, requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import EditorClient, make_active_project

pytestmark = [requires_worker, pytest.mark.skipif(os.geteuid() != 0, reason="setpriv to another user needs root")]

NOBODY = 65534
AS_NOBODY = ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups")
CLIENT = "client_nobodysaves01"

# (file, owner, mode, the answer to a save of "changed\n").
FILES = [
    ("own_read_only.txt", NOBODY, 0o444,
     {"ok": False, "error": "Permission denied: you may not write own_read_only.txt"}),
    ("roots.txt", 0, 0o644, {"ok": False, "error": "Permission denied: you may not write roots.txt"}),
    ("roots_shared.txt", 0, 0o666, {"ok": True}),
]


def test_a_save_never_goes_through_a_file_the_user_may_not_write(server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    make_active_project(server_env, project)
    for path in [workdir, *workdir.rglob("*")]:
        os.lchown(path, NOBODY, NOBODY)
    for name, owner, mode, _ in FILES:
        (project / name).write_text("as it was\n")
        os.chown(project / name, owner, owner)
        (project / name).chmod(mode)
    before = {name: os.stat(project / name) for name, *_ in FILES}

    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}")
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"], wrapper=AS_NOBODY)
    editor = None
    try:
        start_code_app(Api(server))
        editor = EditorClient(server.url, CLIENT)
        for name, owner, mode, answer in FILES:
            path = str(project / name)
            opened = editor.request("editor.open", {"path": path})["result"]
            assert opened["content"] == "as it was\n", opened
            for force in (False, True):
                saved = editor.request("editor.save", {"path": path, "content": "changed\n", "force": force,
                                                       "base_sha256": opened["base_sha256"]})["result"]
                assert {key: saved.get(key) for key in answer} == answer, (name, force, saved)
                if saved["ok"]:
                    assert saved["data"]["sha256"] == hashlib.sha256(b"changed\n").hexdigest()
                    break
            status = os.stat(project / name)
            assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (owner, owner, mode), name
            if answer["ok"]:
                assert (project / name).read_text() == "changed\n" and status.st_ino == before[name].st_ino
            else:
                assert (project / name).read_text() == "as it was\n" and status.st_mtime_ns == before[name].st_mtime_ns
        assert sorted(os.listdir(project)) == sorted(name for name, *_ in FILES)
    finally:
        if editor is not None:
            editor.close()
        server.stop()
