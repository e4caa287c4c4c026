import pytest

from app.libs.terminal_runtime.log_reader import LogReader

MEMBERS = ("identity", "size", "start", "seek", "read", "close")


def _complete_members():
    return {
        "identity": property(lambda self: (1, 2)),
        "size": property(lambda self: 0),
        "start": property(lambda self: 0),
        "seek": lambda self, offset: None,
        "read": lambda self, limit: b"",
        "close": lambda self: None,
    }


@pytest.mark.parametrize("missing", MEMBERS)
def test_a_reader_lacking_a_member_cannot_be_made(missing):
    members = _complete_members()
    del members[missing]
    incomplete = type("IncompleteReader", (LogReader,), members)
    with pytest.raises(TypeError, match=missing):
        incomplete()

