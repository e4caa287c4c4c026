"""Notifications that sidebar connections send on "/sidebar_ipc"."""

from typing import Any

from app.apps.code_zov.ui_ipc.sidebar_ws.registry import SidebarNamespace


async def _dispatch_sidebar_rpc_notification(ns: SidebarNamespace, sid: str, method: str,
                                             params: dict[str, Any]) -> None:
    """No sidebar notification has a receiver in this build."""
