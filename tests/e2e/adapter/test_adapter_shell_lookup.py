"""The adapter's shell definition spawned in the real worker that zov-server launches, and the
supervisor's lookups of it, driven by runtime-debug eval."""

import pytest

from apps_support import Api, wait_for
# The fixtures are used by name.
from code_app_support import debug_code_server  # noqa: F401
from adapter_support import START_BY_HAND
from code_app_support import RuntimeDebug, requires_worker, start_code_app

pytestmark = requires_worker

PRELUDE = """
from app.apps.code_zov import native_shells
from app.apps.code_zov import workbench_adapter_shell_manager as supervisor
m = await native_shells.get_manager()
"""

SPAWN = START_BY_HAND + """
alive = await supervisor._get_alive(record.id)
caps = await m.get_shell_capabilities(record)
result = {"id": record.id, "pid": record.pid, "alive": alive.id if alive else None, "caps": caps,
          "env": {k: record.env_overrides.get(k) for k in ("ZOV_ADAPTER_PIPE_CODEC", "ZOV_ADAPTER_PORT",
                                                           "ZOV_CODE_SERVER_SOCKET", "NODE_COMPILE_CACHE")}}
"""


@pytest.fixture
def debug(debug_code_server):
    start_code_app(Api(debug_code_server))
    return RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)


def test_the_adapter_shell_runs_with_its_environment_and_is_looked_up(debug, tmp_path):
    shell = debug.eval(PRELUDE + f"project = {str(tmp_path)!r}\nsocket = '/run/cs.sock'\n" + SPAWN)
    assert shell["alive"] == shell["id"]
    assert shell["caps"] == {"backend": "pipe", "stdin_write": True, "stdout_subscribe_bytes": True}
    assert shell["env"] == {"ZOV_ADAPTER_PIPE_CODEC": "messagepack-v1", "ZOV_ADAPTER_PORT": "18181",
                            "ZOV_CODE_SERVER_SOCKET": "/run/cs.sock", "NODE_COMPILE_CACHE": ""}
    debug.eval(PRELUDE + f"await m.terminate_shell({shell['id']!r})\nresult = None")
    wait_for(lambda: debug.eval(PRELUDE + f"result = (await supervisor.get_shell_record({shell['id']!r})).status")
             != "running")
    after = debug.eval(PRELUDE + f"""
result = [await supervisor._get_alive({shell['id']!r}), (await supervisor.get_shell_record({shell['id']!r})).id,
          await supervisor._get_alive('vlm_unknown'), await supervisor.get_shell_record('vlm_unknown')]
try:
    await supervisor._get_alive(7)
except TypeError as error:
    result.append(type(error).__name__)
""")
    assert after == [None, shell["id"], None, None, "TypeError"]
