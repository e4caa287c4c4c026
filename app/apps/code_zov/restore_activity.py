"""Whether a file is being restored by the app itself (its writes are then no external change).
No restore runs in this build."""


def is_restoring(path: str) -> bool:
    return False
