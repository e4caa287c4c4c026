"""The code app's screen projections: one process-wide registry over the app's log opener, and the
projection records and constants, so that the terminal modules import all of it from here."""

from app.apps.code_zov.terminal_log_io import open_log
from app.libs.terminal_runtime.screen_projection import (
    DEFAULT_COLUMNS,
    DEFAULT_LINES,
    MAX_HISTORY_LINES,
    MAX_PROJECTIONS,
    TerminalOutputDelta,
    TerminalProjectionGrowth,
    TerminalScreenCheckpoint,
)
from app.libs.terminal_runtime.screen_projection import (
    TerminalScreenProjectionRegistry as SharedProjectionRegistry,
)

__all__ = [
    "DEFAULT_COLUMNS", "DEFAULT_LINES", "MAX_HISTORY_LINES", "MAX_PROJECTIONS", "SharedProjectionRegistry",
    "TerminalOutputDelta", "TerminalProjectionGrowth", "TerminalScreenCheckpoint",
    "TerminalScreenProjectionRegistry", "open_log", "terminal_screen_projections",
]


class TerminalScreenProjectionRegistry(SharedProjectionRegistry):
    """Reads logs through `open_log`, which decides at every call whether the worker's native
    reader is installed."""

    def __init__(self, capacity: int = MAX_PROJECTIONS) -> None:
        super().__init__(capacity, log_opener=open_log)


terminal_screen_projections = TerminalScreenProjectionRegistry()
