import pytest

from app.apps.code_zov import terminal_backend as backend

H = "0123abcd"


@pytest.mark.parametrize("label, sequence", [
    (f"code-editor-terminal:proj:{H}:4", 4),
    (f"code-editor-terminal:proj:{H}", 1),
    ("code-editor-terminal", 1),
    (f"code-editor-terminal:proj:{H}:04", 1),
    (f"code-editor-terminal:proj:{H}:0", 1),
    ("code-editor-terminal:proj:0123ABCD:4", 1),
    (f"code-editor-terminal:a:b:c:{H}:17", 17),
    (f"runner-profile:proj:{H}:4", 1),
])
def test_sequences_read_from_labels(label, sequence):
    assert backend._terminal_sequence(label) == sequence


@pytest.mark.parametrize("project, fallback, key", [
    ("/w/p", "/home", "project:/w/p"),
    ("  /w/p  ", "/home", "project:/w/p"),
    ("   ", " /home ", "fallback: /home "),
    (None, "/home", "fallback:/home"),
    ("", "", "fallback:"),
])
def test_lock_keys(project, fallback, key):
    assert backend._shell_lock_key(project, fallback) == key


def test_one_lock_per_key():
    first = backend._get_shell_create_lock("project:/lock/test")
    assert backend._get_shell_create_lock("project:/lock/test") is first
    assert backend._get_shell_create_lock("project:/lock/other") is not first


@pytest.mark.parametrize("status, pid, tag", [
    ("running", 12, "live"), ("running", -3, "live"), ("running", 0, "exited"), ("running", None, "exited"),
    ("exited", 12, "exited"), ("missing", None, "missing"), ("Running", 12, "Running"), ("stopping", 5, "stopping"),
    ("", 12, "unknown"),
])
def test_status_tags(status, pid, tag):
    assert backend._terminal_status_tag(status, pid) == tag


@pytest.mark.parametrize("title, label, shown", [
    ("  Build  ", f"code-editor-terminal:p:{H}:4", "Build"),
    (None, f"code-editor-terminal:p:{H}:4", "Terminal 4"),
    ("   ", f"code-editor-terminal:p:{H}", "Terminal 1"),
    ("", "", "Terminal 1"),
])
def test_display_labels(title, label, shown):
    assert backend._terminal_display_label(title, label) == shown


@pytest.mark.parametrize("ext, c_family, compiler", [
    (".c", True, "gcc"), (".cc", True, "g++"), (".cpp", True, "g++"), (".cxx", True, "g++"),
    (".h", False, None), (".C", False, None), (".py", False, None),
])
def test_c_family_sources(ext, c_family, compiler):
    assert backend._is_c_family_source(ext) is c_family
    if c_family:
        assert backend._compiler_for_ext(ext) == compiler


def test_json_object_copies():
    original = {1: "a", "b": [1]}
    copied = backend._json_object(original)
    assert copied == {"1": "a", "b": [1]} and copied is not original
    assert backend._json_object(["x"]) == {} and backend._json_object(None) == {}
