"""A document write inside the real worker, where its system calls are the bridge's, against the same
writes in a plain interpreter without the bridge: each case of a table gives the same answer, text,
mode, owner and folder listing both ways."""

import json
import os
import pwd
import subprocess

import pytest

from apps_support import Api
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from conftest import ROOT, base_env

pytestmark = requires_worker

NOBODY = pwd.getpwnam("nobody")

# Run both ways with `base` bound to a fresh folder; `result` is the outcome of every case.
CASES = """
import hashlib, os, stat
from app.apps.code_zov import core_write

def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()

def outcome(root, path, content, **options):
    try:
        meta = core_write.write_full(root, path, content, **options)
        answer = {"sha256": meta["sha256"], "size": meta["size"]}
    except core_write.BaseMismatchError as error:
        answer = ["BaseMismatchError", str(error), error.current_meta["sha256"], error.current_meta["size"]]
    except Exception as error:
        answer = [type(error).__name__, str(error)]
    target = os.path.join(root, path)
    try:
        status = os.stat(target)
        kept = [oct(stat.S_IMODE(status.st_mode)), status.st_uid, status.st_gid]
        text = open(target, encoding="utf-8", errors="replace").read() if stat.S_ISREG(status.st_mode) else None
    except OSError as error:
        text, kept = type(error).__name__, None
    folder = os.path.dirname(target)
    return [answer, text, kept, sorted(os.listdir(folder)) if os.path.isdir(folder) else None]

def case(name):
    root = os.path.join(base, name)
    os.makedirs(os.path.join(root, "src"))
    return root

def put(root, path, text, mode=0o644, owner=None):
    target = os.path.join(root, path)
    with open(target, "w") as file:
        file.write(text)
    os.chmod(target, mode)
    if owner:
        os.chown(target, *owner)
    return target

results = {}
root = case("new")
results["a new file in new folders, its mode given"] = outcome(root, "src/deep/er/new.txt", "new\\n", mode=0o640)
root = case("kept")
put(root, "src/a.txt", "old\\n", 0o751)
results["an existing file keeps its mode"] = outcome(root, "src/a.txt", "new\\n", mode=0o600)
root = case("set ids")
put(root, "src/run.sh", "old\\n", 0o6755)
results["a program keeps its mode without set-user-id and set-group-id"] = outcome(root, "src/run.sh", "new\\n")
root = case("base")
put(root, "src/a.txt", "old\\n")
results["at its base"] = outcome(root, "src/a.txt", "new\\n", base_sha256=sha("old\\n"))
root = case("mismatch")
put(root, "src/a.txt", "changed on disk\\n")
results["not at its base"] = outcome(root, "src/a.txt", "new\\n", base_sha256=sha("old\\n"))
root = case("no base file")
results["a base for a file not there"] = outcome(root, "src/a.txt", "new\\n", base_sha256=sha("old\\n"))
root = case("link")
put(root, "src/a.txt", "old\\n")
os.symlink("a.txt", os.path.join(root, "src/link.txt"))
results["a link inside writes its destination"] = outcome(root, "src/link.txt", "new\\n")
root = case("loop")
os.symlink("loop.txt", os.path.join(root, "src/loop.txt"))
results["a link to itself"] = outcome(root, "src/loop.txt", "new\\n")
root = case("folder")
os.mkdir(os.path.join(root, "src/dir.txt"))
results["a folder"] = outcome(root, "src/dir.txt", "new\\n")
root = case("fifo")
os.mkfifo(os.path.join(root, "src/pipe.txt"))
results["a fifo"] = outcome(root, "src/pipe.txt", "new\\n")
root = case("outside")
results["outside the root"] = outcome(root, "../elsewhere.txt", "new\\n")
root = case("owner")
put(root, "src/a.txt", "old\\n", 0o664, nobody)
results["another user's file keeps its owner and group"] = outcome(root, "src/a.txt", "new\\n")
root = case("read-only")
put(root, "src/a.txt", "old\\n", 0o444)
results["a read-only file (this user may still write it)"] = outcome(root, "src/a.txt", "new\\n")
root = case("not utf-8")
put(root, "src/a.txt", "old\\n")
results["text that is not UTF-8"] = outcome(root, "src/a.txt", "bad \\udcff\\n")
result = results
"""


def in_plain_python(tmp_path, base) -> dict:
    script = (f"base = {str(base)!r}\nnobody = {(NOBODY.pw_uid, NOBODY.pw_gid)!r}\n" + CASES
              + "import json\nprint(json.dumps(result))\n")
    done = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, timeout=60, cwd=ROOT,
                          env={**base_env(tmp_path / "plain-home"), "PYTHONPATH": str(ROOT)})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file another owner needs root")
def test_the_bridges_writes_answer_as_the_plain_ones(debug_code_server, tmp_path):
    start_code_app(Api(debug_code_server))
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    assert debug.eval("from app.apps.code_zov import core_write\nresult = core_write._native is not None")
    native = debug.eval(f"base = {str(tmp_path / 'native')!r}\nnobody = {(NOBODY.pw_uid, NOBODY.pw_gid)!r}\n"
                        + CASES)
    plain = in_plain_python(tmp_path, tmp_path / "plain")
    assert native == plain
    # The cases' own expectations, so that both going wrong alike does not pass.
    assert native["an existing file keeps its mode"][1:3] == ["new\n", ["0o751", 0, 0]]
    assert native["a new file in new folders, its mode given"][2][0] == "0o640"
    assert native["a program keeps its mode without set-user-id and set-group-id"][1:3] == ["new\n", ["0o755", 0, 0]]
    assert native["not at its base"][0][0] == "BaseMismatchError"
    assert native["not at its base"][1] == "changed on disk\n"
    assert native["another user's file keeps its owner and group"][2] == ["0o664", NOBODY.pw_uid, NOBODY.pw_gid]
    assert native["a link inside writes its destination"][1] == "new\n"
    for refused in ("a link to itself", "a folder", "a fifo", "outside the root"):
        assert native[refused][0][0] == "PermissionError", refused
    assert native["text that is not UTF-8"][0][0] == "OSError" and native["text that is not UTF-8"][1] == "old\n"
    for name, (answer, _text, _kept, listing) in native.items():
        assert not any(entry.endswith((".tmp", ".copy")) for entry in listing or []), name
