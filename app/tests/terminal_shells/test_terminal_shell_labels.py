import hashlib
import os
import subprocess

import pytest

from app.apps.code_zov.terminal_shell import _shell_cmd_string, _terminal_label, _terminal_subgroups


def digest(path) -> str:
    return hashlib.sha1(str(path).encode()).hexdigest()[:8]


def test_every_spelling_of_one_project_gives_one_label(tmp_path, monkeypatch):
    home = tmp_path / "home"
    project = home / "work" / "my proj"
    project.mkdir(parents=True)
    (tmp_path / "link").symlink_to(project)
    monkeypatch.chdir(home)
    expected = f"code-editor-terminal:my proj:{digest(project.resolve())}:2"
    spellings = ["~/work/my proj", "work/my proj", "./work/../work/my proj/", str(tmp_path / "link"), str(project)]
    assert {_terminal_label(spelling, 2) for spelling in spellings} == {expected}
    assert {tuple(_terminal_subgroups(spelling)) for spelling in spellings} == {
        ("code_zov", f"project:my proj:{digest(project.resolve())}")}


@pytest.mark.parametrize("project, sequence, label", [
    (None, 3, "code-editor-terminal"),
    ("", 3, "code-editor-terminal"),
    ("/", None, f"code-editor-terminal:project:{digest('/')}"),
    ("/", 0, f"code-editor-terminal:project:{digest('/')}"),
    ("/", -1, f"code-editor-terminal:project:{digest('/')}"),
    ("/", "2", f"code-editor-terminal:project:{digest('/')}"),
    ("/", 12, f"code-editor-terminal:project:{digest('/')}:12"),
    ("/not/there", 1, f"code-editor-terminal:there:{digest('/not/there')}:1"),
])
def test_labels(project, sequence, label):
    assert _terminal_label(project, sequence) == label


def test_no_project_gives_the_bare_subgroup():
    assert _terminal_subgroups(None) == _terminal_subgroups("") == ["code_zov"]


WORDS = [
    ["bash", "-l", "-i"],
    ["bash", "-c", "echo hi"],
    ["printf", "%s", "it's"],
    ["echo", ""],
    ["echo", "a'b'c", '"q"', "$HOME", "`id`", "\\", "*", "~", "new\nline", "tab\there", "é", "x;y", "a|b"],
    ["user@host:/p,a.t-h+=%_"],
]


@pytest.mark.parametrize("words", WORDS)
def test_quoted_words_read_back_by_bash_are_the_same_words(words):
    text = _shell_cmd_string(words)
    echoed = subprocess.run(["bash", "-c", f'set -- {text}; printf "%s\\0" "$@"'], capture_output=True,
                            check=True, env={"HOME": "/h", "PATH": os.environ["PATH"]}).stdout
    assert echoed.decode().split("\0")[:-1] == words


@pytest.mark.parametrize("command, text", [
    (["bash", "-c", "echo hi"], "bash -c 'echo hi'"),
    (("bash", "-l", "-i"), "bash -l -i"),
    ("echo  two  blanks", "echo  two  blanks"),
    (["it's"], "'it'\"'\"'s'"),
    ([""], "''"),
])
def test_command_texts(command, text):
    assert _shell_cmd_string(command) == text


@pytest.mark.parametrize("command", [None, 5, b"bash", ["bash", 1]])
def test_other_commands_are_refused(command):
    with pytest.raises(TypeError):
        _shell_cmd_string(command)
