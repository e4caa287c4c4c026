"""What the terminal tests run first in the worker's runtime-debug eval: the terminal modules, the
shell manager `m`, the history store `h` and the velmor event bridge `bridge`."""

PRELUDE = """
import asyncio, os
from app.apps.code_zov import native_shells, terminal_backend as tb, terminal_shell, terminal_shell_facts
from app.apps.code_zov.native_shells import Orchestrator
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.worker_services import run_profile_zez_bridge as bridge
m = await native_shells.get_manager()
h = get_history_store()
"""
