"""Stopping the adapter shell and returning the supervisor to idle."""


from app.apps.code_zov.native_shells import get_manager
from app.apps.code_zov.workbench_adapter_shell_manager import state
from app.apps.code_zov.workbench_adapter_shell_manager.reader import _clear_stdout_subscription
from app.apps.code_zov.workbench_adapter_shell_manager.state import (_fail_pending_rpcs, _publish_adapter_state_fact,
                                                                    _set_adapter_state, log)
from app.libs.log_lines import log_line


async def terminate_adapter_shell() -> bool:
    """Stops the active adapter shell; answers whether there was one."""
    state._prepared_shell_id = None
    if not state._active_shell_id:
        return False
    await _clear_stdout_subscription()
    try:
        shell_id = state._active_shell_id
        if not shell_id:
            raise RuntimeError("adapter shell already terminated")
        await (await get_manager()).terminate_shell(shell_id, force=True)
        log_line(f"[adapter_shell_mgr] terminated adapter shell {shell_id}", stderr=True)
    except Exception as error:
        log.warning("[adapter_shell_mgr] terminate error: %s", error)
    state._active_shell_id = None
    _fail_pending_rpcs("adapter shell terminated")
    state._rpc_counter = 0
    state._rpc_write_lock = None
    _set_adapter_state("idle", None, None)
    await _publish_adapter_state_fact()  # logs its own failures
    return True
