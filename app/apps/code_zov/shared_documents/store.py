"""One shared document on disk: the updates every window sent for one file of a project, kept as
opaque bytes (the CRDT runs in the page), and the merged state a window hands back so the log stays
short.

The file, `<digest of the path>.ydoc` in the project's `<sidecar>.documents` folder, is a magic line
and records, each `length (4 bytes) crc32 (4 bytes) kind (1 byte) payload`, the crc over kind and
payload: a header (JSON: the file's path and `base`, the log position of the first update), then at
most one state covering every position before `base`, then the updates, appended and flushed one
batch at a time. A compaction replaces the whole file (temporary file, flush, rename, directory
flush). A record cut short by a crash, and anything after a damaged record, is dropped at load; the
damaged file is first moved aside, so nothing a person may still recover is overwritten.

The object keeps the document in memory: appends and compactions change it on the loop at once,
and `durable` waits until the disk holds what it held when asked, writing on a pool thread; appends
that arrive while a write is under way go to disk together in the next one."""

import asyncio
import hashlib
import json
import os
import struct
import threading
import time
import zlib
from pathlib import Path

from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.libs.durable_files import replace_file
from app.libs.log_lines import log_line
from app.libs.private_files import PRIVATE_FILE_MODE, make_private_directories

MAGIC = b"ZOV-YDOC 1\n"
# The worker's socket.io takes packets of up to 8 MiB, and polling sends bytes as base64 (4/3).
MAX_PAYLOAD_BYTES = 4 * 1024 * 1024
# Past either, an update's acknowledgement asks the window to compact.
COMPACT_AFTER_UPDATES = 256
COMPACT_AFTER_BYTES = 1024 * 1024
# Past either, updates are refused until a compaction: an open must still fit in one answer.
MAX_UPDATES = 16_384
MAX_LOG_BYTES = 32 * 1024 * 1024

_RECORD = struct.Struct(">IIc")
_HEADER, _STATE, _UPDATE = b"H", b"S", b"U"
LOG_TAG = "SHARED_DOCUMENTS"


class DocumentRefused(ValueError):
    """Input the document does not take; the text says why, and nothing of it was kept."""


def documents_folder(project: str) -> Path:
    sidecar = ProjectSidecar.get_sidecar_path(project)
    return sidecar.with_name(sidecar.stem + ".documents")


def document_file(project: str, abs_path: str) -> Path:
    digest = hashlib.sha256(os.fsencode(abs_path)).hexdigest()[:32]
    return documents_folder(project) / f"{digest}.ydoc"


def _record(kind: bytes, payload: bytes) -> bytes:
    return _RECORD.pack(len(payload), zlib.crc32(kind + payload), kind) + payload


def _payload(name: str, value: object) -> bytes:
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise DocumentRefused(f"{name} must be bytes, not {type(value).__name__}")
    value = bytes(value)
    if not value:
        raise DocumentRefused(f"{name} is empty")
    if len(value) > MAX_PAYLOAD_BYTES:
        raise DocumentRefused(f"{name} too large: {len(value)} bytes, at most {MAX_PAYLOAD_BYTES}")
    return value


class SharedDocumentStore:
    """One document: its state and updates in memory, and their file."""

    def __init__(self, file: Path, abs_path: str) -> None:
        self.file = file
        self.abs_path = abs_path
        self._lock = threading.Lock()  # memory against the writer's snapshot
        self._writing = threading.Lock()  # one write at a time
        self.base = 0
        self.state: bytes | None = None
        self.updates: list[bytes] = []
        self._update_bytes = 0
        # Every change bumps the version; the disk holds `_disk_version`, its file `_disk_base`
        # and updates up to `_disk_next` (no file: `_disk_base` None).
        self._version = 0
        self._disk_version = 0
        self._disk_base: int | None = None
        self._disk_next = 0
        self._compacted = False
        self._flight: asyncio.Future | None = None
        self._load()

    # ------------------------------------------------------------------------------ reading

    @property
    def next(self) -> int:
        return self.base + len(self.updates)

    def contents(self) -> tuple[list[bytes], int]:
        """Every stored update, the state first when there is one, and the position after them."""
        with self._lock:
            return ([self.state] if self.state is not None else []) + list(self.updates), self.next

    @property
    def wants_compaction(self) -> bool:
        return len(self.updates) > COMPACT_AFTER_UPDATES or self._update_bytes > COMPACT_AFTER_BYTES

    def _load(self) -> None:
        try:
            data = self.file.read_bytes()
        except FileNotFoundError:
            return
        records, damage = _parse(data)
        header = json.loads(records[0][1]) if records else None
        if header is not None:
            self.base = self._disk_base = header["base"]
            for kind, payload in records[1:]:
                if kind == _STATE:
                    self.state = payload
                else:
                    self.updates.append(payload)
                    self._update_bytes += len(payload)
            self._disk_next = self.next
        if damage is not None:
            aside = self.file.with_name(f"{self.file.name}.damaged-{time.time_ns() // 1_000_000}")
            os.rename(self.file, aside)
            log_line(f"[{LOG_TAG}] {self.file}: {damage}; the whole records before it are kept, the file "
                     f"as it was is in {aside}", stderr=True)
            self._disk_base = None
            if header is not None:
                self._write_whole(self.base, self.state, list(self.updates))

    # ------------------------------------------------------------------------------ changing

    def append(self, update: object) -> int:
        """Adds `update` to the log in memory; the position after it. `durable` writes it."""
        update = _payload("update", update)
        with self._lock:
            if len(self.updates) >= MAX_UPDATES or self._update_bytes + len(update) > MAX_LOG_BYTES:
                raise DocumentRefused("the document's log is full: compact it first")
            self.updates.append(update)
            self._update_bytes += len(update)
            self._version += 1
            return self.next

    def compact(self, upto: object, state: object) -> bool:
        """Replaces the log before position `upto` with `state`, which covers all of it; False when
        the log was already compacted past `upto`."""
        if not isinstance(upto, int) or isinstance(upto, bool):
            raise DocumentRefused(f"upto must be an integer, not {type(upto).__name__}")
        state = _payload("state", state)
        with self._lock:
            if upto > self.next:
                raise DocumentRefused(f"upto {upto} is past the log's end {self.next}")
            if upto < self.base:
                return False
            self.updates = self.updates[upto - self.base:]
            self._update_bytes = sum(map(len, self.updates))
            self.base, self.state = upto, state
            self._compacted = True
            self._version += 1
            return True

    async def durable(self) -> None:
        """Returns once the disk holds the document as it stands now."""
        target = self._version
        while self._disk_version < target:
            flight = self._flight
            if flight is None or flight.done():
                flight = self._flight = asyncio.ensure_future(asyncio.to_thread(self.flush))
            await asyncio.shield(flight)

    def flush(self) -> None:
        """Brings the file up to the document in memory. Blocking."""
        with self._writing:
            with self._lock:
                version, base, state, whole = self._version, self.base, self.state, self._compacted
                whole = whole or self._disk_base is None
                pending = list(self.updates) if whole else self.updates[self._disk_next - base:]
                self._compacted = False
            try:
                if whole:
                    self._write_whole(base, state, pending)
                elif pending:
                    self._append_records(pending)
                    self._disk_next += len(pending)
            except BaseException:
                with self._lock:
                    self._compacted = self._compacted or whole
                raise
            self._disk_version = max(self._disk_version, version)

    def _write_whole(self, base: int, state: bytes | None, updates: list[bytes]) -> None:
        # ASCII escapes keep a path that is not UTF-8 (surrogate escapes) writable.
        header = json.dumps({"path": self.abs_path, "base": base}).encode()
        parts = [MAGIC, _record(_HEADER, header)]
        if state is not None:
            parts.append(_record(_STATE, state))
        parts.extend(_record(_UPDATE, update) for update in updates)
        make_private_directories(self.file.parent)
        replace_file(self.file, b"".join(parts))
        self._disk_base, self._disk_next = base, base + len(updates)

    def _append_records(self, updates: list[bytes]) -> None:
        # Opened per batch: a worker may hold many documents, and no descriptor each.
        fd = os.open(self.file, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC | os.O_NOFOLLOW, PRIVATE_FILE_MODE)
        try:
            view = memoryview(b"".join(_record(_UPDATE, update) for update in updates))
            while view:
                view = view[os.write(fd, view):]
            os.fdatasync(fd)
        finally:
            os.close(fd)


def _parse(data: bytes) -> tuple[list[tuple[bytes, bytes]], str | None]:
    """The whole records of a file, the header first, and what was wrong after them (None: nothing)."""
    if not data.startswith(MAGIC):
        return [], "not a shared document file"
    records: list[tuple[bytes, bytes]] = []
    offset = len(MAGIC)
    while offset < len(data):
        if offset + _RECORD.size > len(data):
            return records, f"a record cut short at byte {offset}"
        length, crc, kind = _RECORD.unpack_from(data, offset)
        start = offset + _RECORD.size
        payload = data[start:start + length]
        if len(payload) < length:
            return records, f"a record cut short at byte {offset}"
        expected = (_HEADER,) if not records else (_STATE, _UPDATE) if len(records) == 1 else (_UPDATE,)
        if zlib.crc32(kind + payload) != crc or kind not in expected or not _header_ok(kind, payload):
            return records, f"a damaged record at byte {offset}"
        records.append((kind, payload))
        offset = start + length
    return records, None if records else "no header"


def _header_ok(kind: bytes, payload: bytes) -> bool:
    if kind != _HEADER:
        return True
    try:
        base = json.loads(payload).get("base")
    except (ValueError, AttributeError):
        return False
    return isinstance(base, int) and not isinstance(base, bool) and base >= 0
