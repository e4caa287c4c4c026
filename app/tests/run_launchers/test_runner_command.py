"""Building a runner profile's command: working directory and exec confinement, the word splitter,
the preview, the payload and the label; and the launcher run as a real process."""

import base64
import json
import os
import shlex
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from app.apps.code_zov import runner_profile_shell_manager as runner
from app.apps.code_zov.runner_profiles import RunProfile

PYTHON = "/usr/bin/python3"


def profile(**fields):
    values = {"profile_id": "p", "runner": "custom", "entry": "", "include": ("*",), "sidebar_url": "",
              "running_behavior": "just save", "exec_command": "x", "cwd": "", "args": (), "env": {},
              "save_drafts": "included", "show_save_warning": True}
    values.update(fields)
    return RunProfile(**values)


@pytest.fixture
def root(tmp_path):
    project = tmp_path / "proj"
    (project / "web" / "src").mkdir(parents=True)
    (project / "file.txt").write_text("")
    (project / "out").symlink_to(tmp_path)
    return project.resolve()


@pytest.mark.parametrize("cwd, result", [
    ("  ", "."), (".", "."), ("web", "web"), ("web/src/..", "web"),
    ("web/../..", "Run profile cwd must be inside the active project"),
    ("out", "Run profile cwd must be inside the active project"),
    ("~/work", "Run profile 'p' cwd does not exist: ~/work"),
    (" file.txt ", "Run profile 'p' cwd is not a directory: file.txt"),
    ("we\0b", "Run profile 'p' cwd contains NUL"),
])
def test_working_directory(root, cwd, result):
    if result.startswith("Run profile"):
        with pytest.raises(ValueError) as raised:
            runner._runner_cwd(root, profile(cwd=cwd))
        assert str(raised.value) == result
    else:
        assert runner._runner_cwd(root, profile(cwd=cwd)) == (root / result).resolve()


@pytest.mark.parametrize("runner_name, exec_command, cwd, args, result", [
    ("custom", "node  server.js --port 3000", "", (), ["node", "server.js", "--port", "3000"]),
    ("custom", "echo 'a b'", "", ("x y",), ["echo", "a b", "x y"]),
    ("custom", "''", "", (), [""]),
    ("custom", "a#b \"q\\\"\\x\"", "", (), ["a#b", 'q"\\x']),
    ("node", "src/app.js", "web", ("--inspect",), ["node", "src/app.js", "--inspect"]),
    ("python", "tools\\run.py", "", (), ["python", "tools/run.py"]),
    ("python", "..\\..\\x.py", "web", (), "Run profile exec must be inside the active project"),
    ("python", "../x.py", "", (), "Run profile exec must be inside the active project"),
    ("node", "out/x.js", "", (), "Run profile exec must be inside the active project"),
    ("custom", "echo 'a", "", (), "Run profile 'p' has invalid exec: No closing quotation"),
    ("custom", " ", "", (), "Run profile 'p' must define exec"),
    ("custom", "a\0b", "", (), "Run profile 'p' exec contains NUL"),
    ("ruby", "x.rb", "", (), "Run profile 'p' has unsupported runner 'ruby'"),
])
def test_argument_vectors(root, runner_name, exec_command, cwd, args, result):
    record = profile(runner=runner_name, exec_command=exec_command, cwd=cwd, args=args)
    if isinstance(result, str):
        with pytest.raises(ValueError) as raised:
            runner._runner_argv(root, runner._runner_cwd(root, record), record)
        assert str(raised.value) == result
    else:
        assert runner._runner_argv(root, runner._runner_cwd(root, record), record) == result


def test_an_absolute_exec_link_is_handed_on_resolved(root):
    (root / "real.js").write_text("")
    (root / "web" / "alias.js").symlink_to(root / "real.js")
    record = profile(runner="node", exec_command=str(root / "web" / "alias.js"))
    assert runner._runner_argv(root, root, record) == ["node", str(root / "real.js")]


@given(st.text(alphabet=st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"), max_size=40))
@example("\\\r")
@settings(max_examples=300, deadline=None)
def test_the_splitter_matches_posix_shell_words(text):
    # The command is stripped before it is split: a trailing escaped "\r" is stripped with it.
    try:
        expected = shlex.split(text.strip(), comments=False)
    except ValueError:
        expected = None
    record = profile(exec_command=text)
    try:
        words = runner._custom_exec_argv(record)
    except ValueError:
        words = None
    if expected:
        assert words == expected
    else:
        assert words is None


@given(st.lists(st.text(alphabet=st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"),
                        max_size=12), min_size=1, max_size=5))
@settings(max_examples=60, deadline=None)
def test_the_preview_reads_back_through_a_shell(argv):
    preview = runner._command_preview(argv)
    assert preview == " ".join(shlex.quote(word) for word in argv)
    shown = subprocess.run(["/bin/sh", "-c", f"set -- {preview}; for a; do printf '%s\\0' \"$a\"; done"],
                           capture_output=True, check=True).stdout
    assert shown.split(b"\0")[:-1] == [word.encode() for word in argv]


def test_the_preview_example():
    assert runner._command_preview(["node", "my app.js", ""]) == "node 'my app.js' ''"


def test_environment_payload_and_label(root):
    record = profile(env={"ZOV_RUN_PROFILE_CWD": "mine", "A": "é"}, exec_command=" node  x ")
    env = runner._runner_env(record, cwd=root / "web", matched_path="web/x.js")
    assert list(env.items()) == [("ZOV_RUN_PROFILE_CWD", "mine"), ("A", "é"), ("ZOV_RUN_PROFILE_ID", "p"),
                                 ("ZOV_RUN_PROFILE_RUNNER", "custom"), ("ZOV_RUN_PROFILE_EXEC", " node  x "),
                                 ("ZOV_RUN_PROFILE_MATCHED_PATH", "web/x.js")]
    payload = runner._command_payload_b64(argv=["é", "a"], env=env)
    assert payload == base64.b64encode(json.dumps({"argv": ["é", "a"], "env": env}, separators=(",", ":"),
                                                  ensure_ascii=True).encode()).decode()
    assert base64.b64decode(payload).isascii()
    label = runner.runner_profile_shell_label(str(root), "p")
    assert len(label) == 45 and label.startswith("runner-profile:code_zov:")
    link = root.parent / "link"
    link.symlink_to(root)
    assert runner._launch_context(Path(os.path.realpath(link)), root, record, ["x"], matched_path="")[
        "PROJECT_HASH"] == label.split(":")[2]


def launch(argv, env, *, cwd, extra_env=None, path=None):
    """The launcher as runner_profile.yaml starts it."""
    payload = runner._command_payload_b64(argv=argv, env=env)
    return subprocess.run([PYTHON, "-I", "-S", str(runner.LAUNCHER_ENTRYPOINT)], cwd=cwd, capture_output=True,
                          text=True, env={"PATH": os.environ["PATH"] if path is None else path,
                                          "ZOV_RUN_PROFILE_COMMAND_B64": payload, "OVERLAID": "old",
                                          **(extra_env or {})}, timeout=60)


def executable(path, text="#!/bin/sh\necho \"$0\"\n"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)
    return path


def test_the_launcher_finds_programs_as_a_shell_does(tmp_path):
    # A folder of the program's name and a file that may not be run are passed over; "python" falls
    # back to python3; a word with a slash is taken as it stands.
    (tmp_path / "a" / "tool").mkdir(parents=True)
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "tool").write_text("#!/bin/sh\necho no\n")
    tool = executable(tmp_path / "c" / "tool")
    python3 = executable(tmp_path / "c" / "python3")
    path = ":".join(str(tmp_path / name) for name in "abc")
    for argv, shown in ((["tool"], tool), (["python"], python3), ([str(tool)], tool)):
        done = launch(argv, {}, cwd=tmp_path, path=path)
        assert done.stdout.splitlines() == ["[zov-run-profile] ready", str(shown)], (argv, done.stderr)


def test_the_launcher_runs_on_the_interpreter_the_worker_embeds(tmp_path, monkeypatch):
    # A python3 first on PATH may be a version manager's shim that takes seconds to start.
    shim = executable(tmp_path / "shims" / "python3", "#!/bin/sh\nsleep 3\nexec /usr/bin/python3 \"$@\"\n")
    monkeypatch.setenv("PATH", f"{shim.parent}:{os.environ['PATH']}")
    monkeypatch.delenv("CODE_ZOV_HOST_PYTHON_EXECUTABLE", raising=False)
    monkeypatch.setattr(sys, "executable", PYTHON)
    assert runner._python_executable() == PYTHON
    monkeypatch.setenv("CODE_ZOV_HOST_PYTHON_EXECUTABLE", "/opt/py/bin/python3")
    assert runner._python_executable() == "/opt/py/bin/python3"
    monkeypatch.delenv("CODE_ZOV_HOST_PYTHON_EXECUTABLE")
    monkeypatch.setattr(sys, "executable", str(tmp_path / "code-zov-worker"))
    assert runner._python_executable() == str(shim)


def test_the_launcher_runs_the_words_without_a_shell(tmp_path):
    script = "import json, os, sys; print(json.dumps([sys.argv[1:], os.getcwd(), dict(os.environ)]))"
    hostile = ["; touch pwned", "$(touch pwned)", "`touch pwned`", "'\"", "a\nb", "é"]
    done = launch([PYTHON, "-c", script, *hostile], {"OVERLAID": "new"}, cwd=tmp_path)
    ready, line = done.stdout.splitlines()[0], done.stdout.splitlines()[1]
    argv, cwd, env = json.loads(done.stdout.split("\n", 1)[1])
    assert ready == "[zov-run-profile] ready" and line
    assert argv == hostile and cwd == str(tmp_path)
    assert env["OVERLAID"] == "new" and "ZOV_RUN_PROFILE_COMMAND_B64" not in env
    assert not (tmp_path / "pwned").exists()


@pytest.mark.parametrize("argv, code, line", [
    (["no-such-program-here"], 127, "run profile launcher: no-such-program-here: command not found"),
])
def test_a_missing_program(tmp_path, argv, code, line):
    done = launch(argv, {}, cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr.splitlines()) == (code, "", [line])


def test_a_broken_payload(tmp_path):
    done = subprocess.run([PYTHON, str(runner.LAUNCHER_ENTRYPOINT)], capture_output=True, text=True, cwd=tmp_path,
                          env={"ZOV_RUN_PROFILE_COMMAND_B64": "!!"}, timeout=60)
    assert done.returncode == 2 and done.stdout == ""


def test_page_preview_labels(tmp_path):
    from app.apps.code_zov import page_preview_shell_manager as pm

    label = pm.page_preview_shell_label(str(tmp_path), "page-preview")
    assert len(label) == 43 and label.startswith("page-preview:code_zov:") and label.endswith(":7a6271272e")
