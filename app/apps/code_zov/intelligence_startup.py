"""Priming the managed code-server runtime for a project. The managed code-server is not part of
this build yet, so priming fails with a plain error."""


async def prime_intelligence_runtime(project_root: str) -> None:
    raise RuntimeError("the managed code-server is not available in this build")
