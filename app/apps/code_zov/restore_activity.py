"""Whether a file is being restored by the app itself, so that its writes are no external change.
The app's only restore, git's restore of a path, wants the open editors to follow it (it publishes the
restored path for them), so no write is hidden from them."""


def is_restoring(path: str) -> bool:
    return False
