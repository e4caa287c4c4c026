"""The hub's fixtures: a real domain loop, the app's socket server over a recording bridge and fresh
stores in a temporary home."""

from app.tests.editor_hub.conftest import bridge, home, stores  # noqa: F401
