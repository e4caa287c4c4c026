"""The worker services' start and stop, driven by the app's start and stop hooks on the domain
loop: the fact bus is bound to that loop, the velmor event bridge starts following the hub, the
adapter's script runtime is looked up in the background, the application project is prepared on a
pool thread (it works on disk), and the early start of the code intelligence runs in the background
until the app stops, when the bridge stops and the bus is drained last."""

import asyncio
from collections.abc import Awaitable, Callable

from app.apps.code_zov.worker_services import event_bus, run_profile_zez_bridge
from app.apps.code_zov.workbench_runtime_discovery import workbench_runtime_discovery
from app.libs.log_lines import log_line

EAGER_START_TASK_NAME = "code_zov_eager_intelligence"

_eager_start: asyncio.Task | None = None


async def start_worker_runtime(initialize: Callable[[], None], eager_start: Callable[[], Awaitable[None]]) -> None:
    global _eager_start
    loop = asyncio.get_running_loop()
    event_bus.set_worker_event_loop(loop)
    # Its facts go on the bus; a start that cannot reach the hub (a bad URL) is logged, not retried.
    run_profile_zez_bridge.start_run_profile_zez_bridge()
    # Looked up once, before any adapter is wanted; until it answers, the adapter runs under "node".
    workbench_runtime_discovery.start()
    await loop.run_in_executor(None, initialize)
    _eager_start = loop.create_task(eager_start(), name=EAGER_START_TASK_NAME)


async def stop_intelligence_startup() -> None:
    """Cancels the early start of the code intelligence and any priming under way, and waits for them."""
    global _eager_start
    from app.apps.code_zov.intelligence_startup import cancel_intelligence_primings

    task, _eager_start = _eager_start, None
    if task is not None and not task.done():
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
    await cancel_intelligence_primings()


async def stop_worker_runtime() -> None:
    from app.apps.code_zov.code_server_shell_manager import terminate_code_server_shell
    from app.apps.code_zov.workbench_adapter_shell_manager import stop_adapter_io

    await stop_intelligence_startup()
    await workbench_runtime_discovery.stop()
    # Requests still waiting on the adapter fail now rather than with the loop's cancellation; its
    # shell goes with the worker.
    try:
        await stop_adapter_io()
    except Exception as error:
        log_line(f"[code_zov] adapter I/O stop failed: {error}")
    try:
        await terminate_code_server_shell()
    except Exception as error:  # the app stops anyway; its shells go with the worker
        log_line(f"[code_zov] code-server stop failed: {error}")
    try:
        await run_profile_zez_bridge.stop_run_profile_zez_bridge()
    finally:
        await event_bus.stop_worker_event_loop()
