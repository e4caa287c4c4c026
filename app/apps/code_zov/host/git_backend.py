"""Branch and remote requests of the UI host. Not part of this build yet, so each request is refused plainly."""

from typing import Any


async def handle_host_git_branch_checkout_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.git.branch.checkout is not available in this build")


async def handle_host_git_branch_create_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.git.branch.create is not available in this build")


async def handle_host_git_branches_list_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.git.branches.list is not available in this build")


async def handle_host_git_remote_add_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    raise RuntimeError("ui.host.git.remote.add is not available in this build")
