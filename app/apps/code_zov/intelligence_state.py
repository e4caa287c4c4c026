"""The intelligence state in `intelligence.json`: whether the editor's language services run in
in-browser web workers, and the managed code-server installation. Nothing is kept in memory: every
operation takes an exclusive lock on the lock file beside the state file, reads the file and writes
it back only when something changed, so threads and processes see one another's changes. Older
installations kept both facts in the preferences file; the first read without a state file moves
them over."""

import contextlib
import dataclasses
import fcntl
import os
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from app.apps.code_zov import persistence_io
from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.libs.private_files import make_private_directories, private_opener

NOT_INSTALLED: dict[str, Any] = {"installed": False}


@dataclasses.dataclass(frozen=True, slots=True)
class IntelligenceState:
    web_workers_enabled: bool
    installation: dict[str, Any] | None


def _object(value: Any) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise ValueError("Expected a JSON object")
    if not all(isinstance(key, str) for key in value):
        raise ValueError("Expected string keys")
    return value


def _read_json(path: Path) -> Any:
    return persistence_io.decode_json(persistence_io.decode_utf8(persistence_io.read_bytes(path)))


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
        make_private_directories(self.path.parent)
        lock_path = self.path.with_suffix(".lock")
        with open(lock_path, "a", opener=private_opener) as lock_file:
            fcntl.flock(lock_file, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(lock_file, fcntl.LOCK_UN)

    def _write(self, state: IntelligenceState) -> None:
        document = {"version": 1, "webWorkersEnabled": state.web_workers_enabled,
                    "codeServerInstallation": state.installation}
        persistence_io.write_bytes_atomic(self.path, persistence_io.encode_json(document),
                                          temporary_prefix=self.path.name + ".")

    def _read(self) -> IntelligenceState:
        if self.path.exists():
            document = _object(_read_json(self.path))
            version = document.get("version")
            valid = (
                version == 1 and type(version) in (int, float)
                and isinstance(document.get("webWorkersEnabled"), bool)
                and "codeServerInstallation" in document
            )
            if not valid:
                raise ValueError(f"Invalid intelligence state: {self.path}")
            installation = document["codeServerInstallation"]
            return IntelligenceState(web_workers_enabled=document["webWorkersEnabled"],
                                     installation=None if installation is None else _object(installation))
        legacy = _object(_read_json(self.legacy_path)) if self.legacy_path.exists() else {}
        ui = _object(legacy.get("ui", {}))
        enabled = ui.get("webWorkersEnabled") is True
        installation = legacy.get("codeServerInstallation")
        installation = None if installation is None else _object(installation)
        state = IntelligenceState(web_workers_enabled=enabled,
                                  installation=dict(NOT_INSTALLED) if enabled else installation)
        self._write(state)
        return state

    def read(self) -> IntelligenceState:
        with self._locked():
            return self._read()

    def set_web_workers_enabled(self, enabled: bool) -> None:
        with self._locked():
            current = self._read()
            new = IntelligenceState(web_workers_enabled=enabled,
                                    installation=dict(NOT_INSTALLED) if enabled else current.installation)
            if new != current:
                self._write(new)

    def get_code_server_installation(self) -> dict[str, Any] | None:
        return self.read().installation

    def set_code_server_installation(self, installation: dict[str, Any]) -> None:
        with self._locked():
            current = self._read()
            new = IntelligenceState(web_workers_enabled=current.web_workers_enabled, installation=dict(installation))
            if new != current:
                self._write(new)
