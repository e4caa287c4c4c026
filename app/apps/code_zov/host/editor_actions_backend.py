"""Editor actions the UI host asks of the browser editor. The editor runtime hub's actions are not part of this
build yet, so each request is refused plainly."""

from typing import Any


async def handle_host_diagnostics_mention_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.diagnostics.mention is not available in this build")


async def handle_host_editor_find_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.editor.find is not available in this build")


async def handle_host_editor_command_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.editor.command is not available in this build")


async def handle_host_editor_git_baselines_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.editor.gitBaselines.get is not available in this build")


async def handle_host_editor_issues_command_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.editor.issues.command is not available in this build")


async def handle_host_editor_issues_dump_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.editor.issues.dump is not available in this build")


async def handle_host_editor_jump_to_line_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.editor.jumpToLine is not available in this build")
