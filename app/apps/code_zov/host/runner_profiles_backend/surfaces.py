"""What the run-profile back end asks of the page's run-profile notices above it: the sidebar surface
of a profile (its id, the wait for its URL, opening and closing it) and the refresh of the
run-profile state every window shows. The notices register themselves when they load."""

import os
from collections.abc import Awaitable, Callable
from typing import Any

Root = str | os.PathLike
SurfaceId = Callable[[Root, str], str]
UrlWait = Callable[..., Awaitable[None]]  # (project_root=, profile_id=, shell_id=, url=)
SurfaceOpener = Callable[..., Awaitable[dict[str, Any]]]  # (project_root=, profile=, shell_id=, ...)
SurfaceCloser = Callable[..., Awaitable[bool]]  # (project_root=, profile_id=, source=)
ReadinessCanceller = Callable[[Root, str], None]
StateRefresher = Callable[..., Awaitable[dict[str, Any]]]  # (data=None, *, source, force=False)

_surface_id: SurfaceId | None = None
_wait_for_url: UrlWait | None = None
_open_surface: SurfaceOpener | None = None
_close_surface: SurfaceCloser | None = None
_cancel_readiness: ReadinessCanceller | None = None
_state_refresher: StateRefresher | None = None


def set_run_profile_surfaces(*, surface_id: SurfaceId | None, wait_for_url: UrlWait | None,
                             open_surface: SurfaceOpener | None, close_surface: SurfaceCloser | None,
                             cancel_readiness: ReadinessCanceller | None) -> None:
    global _surface_id, _wait_for_url, _open_surface, _close_surface, _cancel_readiness
    _surface_id, _wait_for_url, _open_surface = surface_id, wait_for_url, open_surface
    _close_surface, _cancel_readiness = close_surface, cancel_readiness


def set_run_profile_state_refresher(refresh: StateRefresher | None) -> None:
    global _state_refresher
    _state_refresher = refresh


def _registered(function: Callable | None) -> Callable:
    if function is None:
        raise RuntimeError("the run-profile notices are not loaded")
    return function


def run_profile_surface_id(project_root: Root, profile_id: str) -> str:
    return _registered(_surface_id)(project_root, profile_id)


async def wait_for_run_profile_url(*, project_root: str, profile_id: str, shell_id: str, url: str) -> None:
    await _registered(_wait_for_url)(project_root=project_root, profile_id=profile_id, shell_id=shell_id, url=url)


async def open_run_profile_surface(**surface: Any) -> dict[str, Any]:
    return await _registered(_open_surface)(**surface)


async def close_run_profile_surface(*, project_root: Root, profile_id: str, source: str) -> bool:
    return await _registered(_close_surface)(project_root=project_root, profile_id=profile_id, source=source)


def cancel_run_profile_url_readiness(project_root: Root, profile_id: str) -> None:
    _registered(_cancel_readiness)(project_root, profile_id)


async def refresh_run_profile_state(data: Any = None, **options: Any) -> dict[str, Any]:
    return await _registered(_state_refresher)(data, **options)
