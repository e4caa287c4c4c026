"""The intelligence state in `intelligence.json`: whether the editor's language services run in
in-browser web workers, and the managed code-server installation. Every read takes an exclusive
lock on the lock file beside the state file, so threads and processes see one another's changes."""

import contextlib
import dataclasses
import fcntl
import json
import os
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from app.apps.code_zov.code_zov_paths import code_zov_paths


@dataclasses.dataclass(frozen=True, slots=True)
class IntelligenceState:
    web_workers_enabled: bool
    installation: dict[str, Any] | None


DEFAULT_STATE = IntelligenceState(web_workers_enabled=False, installation=None)


def _object(value: Any) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise ValueError("Expected a JSON object")
    if not all(isinstance(key, str) for key in value):
        raise ValueError("Expected string keys")
    return value


class IntelligenceStateStore:
    def __init__(self, legacy_path: str | os.PathLike | None = None) -> None:
        if legacy_path is None:
            paths = code_zov_paths()
            self.legacy_path = paths.preferences_path
            self.path = paths.intelligence_state_path
        else:
            self.legacy_path = Path(legacy_path)
            if self.legacy_path.name == "preferences.json":
                self.path = self.legacy_path.with_name("intelligence.json")
            elif self.legacy_path.suffix:
                self.path = self.legacy_path.with_suffix(".intelligence.json")
            else:
                self.path = self.legacy_path.with_name(self.legacy_path.name + ".intelligence.json")

    @contextlib.contextmanager
    def _locked(self) -> Iterator[None]:
        self.path.parent.mkdir(parents=True, exist_ok=True)
        lock_path = self.path.with_suffix(".lock")
        with open(lock_path, "a") as lock_file:
            fcntl.flock(lock_file, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(lock_file, fcntl.LOCK_UN)

    def _read(self) -> IntelligenceState:
        # A missing file reads as the defaults; moving older preferences over is the extension
        # registry's work and comes with it.
        if not self.path.exists():
            return DEFAULT_STATE
        document = _object(json.loads(self.path.read_bytes().decode("utf-8")))
        valid = (
            document.get("version") == 1 and not isinstance(document.get("version"), bool)
            and isinstance(document.get("webWorkersEnabled"), bool)
            and "codeServerInstallation" in document
        )
        if not valid:
            raise ValueError(f"Invalid intelligence state: {self.path}")
        installation = document["codeServerInstallation"]
        return IntelligenceState(
            web_workers_enabled=document["webWorkersEnabled"],
            installation=None if installation is None else dict(_object(installation)),
        )

    def read(self) -> IntelligenceState:
        with self._locked():
            return self._read()
