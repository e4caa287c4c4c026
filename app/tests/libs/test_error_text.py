"""What a person reads of an error: operating-system errors as a reason and the path, other errors as
their own text."""

import errno

import pytest

from app.libs.error_text import error_sentence


def raised(call):
    try:
        call()
    except Exception as error:
        return error
    raise AssertionError("nothing was raised")


@pytest.mark.parametrize("make, text", [
    (lambda t: raised(lambda: open(t / "missing")), "Not found: {t}/missing"),
    (lambda t: raised(lambda: (t / "file").mkdir()), "Already exists: {t}/file"),
    (lambda t: raised(lambda: (t / "file" / "x").write_text("")), "Not a folder: {t}/file/x"),
    (lambda t: raised(lambda: open(t)), "Is a folder: {t}"),
    (lambda t: OSError(errno.ENOSPC, "No space left on device"), "No space left on the device"),
    (lambda t: OSError(errno.EIO, "Input/output error", "/dev/x"), "Input/output error: /dev/x"),
    (lambda t: PermissionError("outside_project"), "outside_project"),
    (lambda t: ValueError("Project directory is required"), "Project directory is required"),
])
def test_errors_read_as_sentences(tmp_path, make, text):
    (tmp_path / "file").write_text("x")
    sentence = error_sentence(make(tmp_path))
    assert sentence == text.format(t=tmp_path)
    assert "Errno" not in sentence and "'" not in sentence
