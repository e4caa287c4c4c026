"""The hook point that primes the managed code-server runtime for a project: the app's main module
installs the primer while it loads."""

from collections.abc import Awaitable, Callable

CodeServerRuntimePrimer = Callable[[str], Awaitable[None]]

_runtime_primer: CodeServerRuntimePrimer | None = None


def set_code_server_runtime_primer(primer: CodeServerRuntimePrimer) -> None:
    global _runtime_primer
    _runtime_primer = primer


async def prime_code_server_runtime(project_root: str) -> None:
    if not isinstance(project_root, str):
        raise TypeError(f"project_root must be text, not {type(project_root).__name__}")
    primer = _runtime_primer
    if primer is None:
        raise RuntimeError("Code Server runtime primer is not configured")
    await primer(project_root)
