"""Watchexec shells that watch a project for changes."""

import shutil


def is_watchexec_available() -> bool:
    return shutil.which("watchexec") is not None
