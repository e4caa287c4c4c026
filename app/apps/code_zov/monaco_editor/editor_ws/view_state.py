"""The editor's view requests that read a file beside its draft: jump to a line, the git baselines
and the draft diff. They come with the draft and diff services; until then each fails plainly."""

from collections.abc import Callable
from typing import Any

ReadDiskTextFn = Callable[[str], str]
GetCachedDocumentFn = Callable[[str, str], dict[str, Any] | None]
RecordFileActivityFn = Callable[..., None]


def _not_available(what: str) -> RuntimeError:
    return RuntimeError(f"{what} is not available in this build")


def build_editor_jump_to_line_payload(params: dict[str, Any], **callbacks: Any) -> dict[str, Any]:
    raise _not_available("jump to line")


def build_editor_git_baselines_payload(params: dict[str, Any], **callbacks: Any) -> dict[str, Any]:
    raise _not_available("git baselines")


def build_editor_draft_diff_payload(params: dict[str, Any], **callbacks: Any) -> dict[str, Any]:
    raise _not_available("draft diff")
