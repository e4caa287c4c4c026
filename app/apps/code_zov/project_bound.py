"""Connections a window makes for the project it shows. A window says so when it connects (the auth
field "projectBound" true, and "project" the project it shows once it shows one, which a window that
connects again to a server started meanwhile in another folder does not); such a connection keeps
that project, else the project active at its connect, and a request
that reaches it once another project is active is refused with PROJECT_CHANGED, so a request already
on its way when a switch began never lands in the next project. A connection made while no project
was active follows the first one, as the window does; connections that do not say so (tools, other
apps' clients) follow the active project as before."""

from collections.abc import Mapping
from typing import Any, Final

from app.apps.code_zov.stores import get_history_store

PROJECT_BOUND_AUTH_FIELD: Final = "projectBound"
PROJECT_AUTH_FIELD: Final = "project"
PROJECT_CHANGED: Final = "the project changed"
PROJECT_CHANGED_CODE: Final = -32001

# (namespace, sid) -> the project active at the connection's connect.
_projects: dict[tuple[str, str], str | None] = {}


def bind(namespace: str, sid: str, auth: Any) -> None:
    if isinstance(auth, Mapping) and auth.get(PROJECT_BOUND_AUTH_FIELD) is True:
        shown = auth.get(PROJECT_AUTH_FIELD)
        _projects[(namespace, sid)] = shown if isinstance(shown, str) and shown else get_history_store().get_active_project()


def forget(namespace: str, sid: str) -> None:
    _projects.pop((namespace, sid), None)


def follows_active_project(namespace: str, sid: str) -> bool:
    """Whether the connection acts on whichever project is active: it did not say it is bound, or
    it connected while no project was active."""
    return _projects.get((namespace, sid)) is None


def project_changed(namespace: str, sid: str) -> bool:
    """Whether the connection is bound to a project that is no longer the active one."""
    bound = _projects.get((namespace, sid))
    return bound is not None and bound != get_history_store().get_active_project()
