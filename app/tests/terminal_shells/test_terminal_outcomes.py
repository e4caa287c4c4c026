import pytest

from app.apps.code_zov.terminal_outcomes import TerminalServiceError


@pytest.mark.parametrize("kind, detail, text", [
    ("invalid", "No active project selected", "400: No active project selected"),
    ("missing", "Shell not found", "404: Shell not found"),
    ("conflict", "Shell is not running", "409: Shell is not running"),
    ("internal", "Failed to destroy shell", "500: Failed to destroy shell"),
    ("internal", "", "500: "),
])
def test_kinds_statuses_and_text(kind, detail, text):
    error = TerminalServiceError(kind, detail)
    assert (error.kind, error.detail, str(error)) == (kind, detail, text)
    assert TerminalServiceError(kind=kind, detail=detail).args == (text,)


def test_an_ordinary_handler_catches_it_and_reads_the_detail():
    try:
        raise TerminalServiceError("missing", "Terminal stdout log not found")
    except Exception as error:  # noqa: BLE001 - what every handler of ordinary errors does
        assert error.detail == "Terminal stdout log not found"


def test_an_unknown_kind_is_refused():
    with pytest.raises(ValueError):
        TerminalServiceError("teapot", "418")
