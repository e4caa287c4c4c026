"""The register of live explorer connections per project, the sends to a project's, a window's or
one connection's explorers, and the 30-second "explorer.pulse" while anyone is connected. Runs on
the app's event loop only, so it takes no lock."""

import asyncio
import logging
import os
from collections.abc import Mapping
from typing import Any, Protocol

logger = logging.getLogger(__name__)

JsonMessage = Mapping[str, Any]
PULSE_INTERVAL_SECONDS = 30.0


class ExplorerConnection(Protocol):
    client_instance_id: str
    # False for a connection bound to the project of its connect.
    follows_active_project: bool

    async def accept(self) -> None: ...

    async def send_message(self, message: JsonMessage) -> None: ...


def _canonical(path: str) -> str:
    return os.path.realpath(os.path.abspath(os.path.expanduser(path)))


def _pulse_message() -> dict[str, Any]:
    return {"jsonrpc": "2.0", "method": "explorer.pulse", "params": {}}


class ConnectionManager:
    def __init__(self) -> None:
        self.active_connections: dict[str, list[ExplorerConnection]] = {}
        self.ws_project_map: dict[ExplorerConnection, str] = {}
        self.pulse_task: asyncio.Task | None = None

    async def accept_and_register(self, websocket: ExplorerConnection, project_path: str) -> None:
        accept = getattr(websocket, "accept", None)
        if accept is not None:
            try:
                await accept()
            except Exception:
                pass
        self.register_existing(websocket, project_path)

    def _any_connection(self) -> bool:
        return any(self.active_connections.values())

    def register_existing(self, websocket: ExplorerConnection, project_path: str) -> None:
        had_connections = self._any_connection()
        self.active_connections.setdefault(project_path, []).append(websocket)
        self.ws_project_map[websocket] = project_path
        logger.info("Client registered to project: " + str(project_path))
        if not had_connections:
            self.start_pulse()

    def follow_active_project(self, project_path: str) -> None:
        """The connections that act on whichever project is active move under `project_path`, so
        that what is told to a project reaches them; those bound to their project stay."""
        following = [conn for conn in self.ws_project_map if conn.follows_active_project]
        for connection in following:
            self._unlist(connection)
            self.active_connections.setdefault(project_path, []).append(connection)
            self.ws_project_map[connection] = project_path
        if following:
            logger.info("Explorer clients following the active project moved to: %s", project_path)

    def project_of(self, websocket: ExplorerConnection) -> str | None:
        return self.ws_project_map.get(websocket)

    def _unlist(self, websocket: ExplorerConnection) -> str | None:
        key = self.ws_project_map.pop(websocket, None)
        if isinstance(key, str) and key and key in self.active_connections:
            connections = self.active_connections[key]
            if websocket in connections:
                connections.remove(websocket)
            if not connections:
                del self.active_connections[key]
        return key

    def disconnect(self, websocket: ExplorerConnection) -> None:
        key = self._unlist(websocket)
        logger.info("Client disconnected from project: " + str(key))
        if not self._any_connection():
            self.stop_pulse()

    def start_pulse(self) -> None:
        if self.pulse_task is None or self.pulse_task.done():
            self.pulse_task = asyncio.get_running_loop().create_task(self._pulse_loop())
            logger.info("[PULSE] Heart monitor started")

    def stop_pulse(self) -> None:
        if self.pulse_task is not None:
            self.pulse_task.cancel()
            self.pulse_task = None
            logger.info("[PULSE] Heart monitor stopped")

    async def _pulse_loop(self) -> None:
        try:
            while True:
                await asyncio.sleep(PULSE_INTERVAL_SECONDS)
                if not self._any_connection():
                    return
                for key in list(self.active_connections):
                    await self.broadcast(key, _pulse_message())
        except asyncio.CancelledError:
            return
        except Exception as error:
            logger.error("[PULSE] Error in pulse loop: " + str(error))

    def _resolve_project_key(self, project_path: str) -> str | None:
        if project_path in self.active_connections:
            return project_path
        try:
            canonical = _canonical(project_path)
            if canonical in self.active_connections:
                return canonical
            return next((key for key in list(self.active_connections) if _canonical(key) == canonical), None)
        except Exception:
            return None

    def get_connection_count(self, project_path: str) -> int:
        key = self._resolve_project_key(project_path)
        if not key:
            return 0
        return len(self.active_connections.get(key, ()))

    def has_connections(self, project_path: str) -> bool:
        return self.get_connection_count(project_path) > 0

    async def broadcast(self, project_path: str, message: JsonMessage) -> bool:
        key = self._resolve_project_key(project_path)
        if not key:
            logger.debug("[explorer_broadcast] no connections for project=%s (keys=%s)", project_path,
                         list(self.active_connections))
            return False
        if key not in self.active_connections:
            return False
        sent = False
        for connection in list(self.active_connections[key]):
            try:
                await connection.send_message(message)
                sent = True
            except Exception as error:
                logger.warning("Failed to send broadcast: " + str(error))
        return sent

    async def send_personal(self, websocket: ExplorerConnection, message: JsonMessage) -> None:
        try:
            await websocket.send_message(message)
        except Exception as error:
            logger.warning("Failed to send personal message: " + str(error))

    async def send_client(self, client_instance_id: str, message: JsonMessage) -> bool:
        sent = False
        for connection in list(self.ws_project_map):
            if connection.client_instance_id != client_instance_id:
                continue
            try:
                await connection.send_message(message)
                sent = True
            except Exception as error:
                logger.warning("Failed to send client-scoped Explorer message: %s", error)
        return sent


manager = ConnectionManager()


def abs_to_rel(abs_path: str, project_root: str) -> str | None:
    if not abs_path or not abs_path.strip() or not project_root or not project_root.strip():
        return None
    try:
        path, root = _canonical(abs_path), _canonical(project_root)
        if path == root:
            return "."
        relative = os.path.relpath(path, root)
        if relative == ".." or relative.startswith("../"):
            return None
        return relative.replace(os.sep, "/")
    except Exception:
        return None
