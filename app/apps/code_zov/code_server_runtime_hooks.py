"""The hook point that primes the managed code-server runtime for a project: the app's main module
installs the primer while it loads."""

from collections.abc import Awaitable, Callable

_primer: Callable[[str], Awaitable[None]] | None = None


def set_code_server_runtime_primer(primer: Callable[[str], Awaitable[None]]) -> None:
    global _primer
    _primer = primer


async def prime_code_server_runtime(project_root: str) -> None:
    primer = _primer
    if primer is None:
        raise RuntimeError("Code Server runtime primer is not configured")
    await primer(project_root)
