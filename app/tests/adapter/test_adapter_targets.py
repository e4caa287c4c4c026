"""Whether a running adapter shell was started for the code server at hand, and what a reply
record means to the caller."""

import hashlib

import pytest

from app.apps.code_zov import workbench_adapter_shell_manager as supervisor
from app.apps.code_zov.native_shells import ShellRecord

GOOD = {"ZOV_ADAPTER_PIPE_CODEC": "messagepack-v1", "ZOV_ADAPTER_PORT": " 18181 ", "ZOV_CODE_SERVER_SOCKET": "/run/cs\n"}


@pytest.mark.parametrize("env, socket, matches", [
    (GOOD, "/run/cs", True),
    (GOOD, " /run/cs ", True),
    ({**GOOD, "ZOV_ADAPTER_PORT": 18181}, "/run/cs", True),
    (GOOD, "/run/other", False),
    (GOOD, None, False),
    ({**GOOD, "ZOV_ADAPTER_PIPE_CODEC": "messagepack-v2"}, "/run/cs", False),
    ({key: value for key, value in GOOD.items() if key != "ZOV_ADAPTER_PIPE_CODEC"}, "/run/cs", False),
    ({**GOOD, "ZOV_ADAPTER_PORT": "18182"}, "/run/cs", False),
    ({**GOOD, "ZOV_CODE_SERVER_SOCKET": None}, None, True),
    ({**GOOD, "ZOV_CODE_SERVER_SOCKET": ""}, "", True),
    ({"ZOV_ADAPTER_PIPE_CODEC": "messagepack-v1", "ZOV_ADAPTER_PORT": "18181"}, None, True),
    ("not a map", None, False),
])
def test_a_running_shell_matches_only_its_own_target(env, socket, matches):
    record = ShellRecord("vlm_1", supervisor._label(), 10, "running", env, [])
    assert supervisor._matches_expected_target(record, socket) is matches


def test_the_label_hash_and_port_name_no_project():
    assert supervisor._label() == "workbench_adapter:code_zov:global"
    assert supervisor._expected_port() == "18181"
    assert supervisor._project_hash("/home/u/p") == hashlib.sha1(b"/home/u/p").hexdigest()[:8]
    assert supervisor._project_hash("/home/u/p") != supervisor._project_hash("/home/u/q")


@pytest.mark.parametrize("response, outcome", [
    ({"result": {"a": 1}}, {"a": 1}),
    ({"error": "plain text", "result": {"a": 1}}, {"a": 1}),
    ({"error": {"message": "boom", "code": 1}, "result": {"a": 1}}, RuntimeError("boom")),
    ({"error": {"message": "", "code": 7}}, RuntimeError("{'message': '', 'code': 7}")),
    ({"result": {}}, RuntimeError("m.x returned no object result")),
    ({"result": True}, RuntimeError("m.x returned no object result")),
    ({}, RuntimeError("m.x returned no object result")),
])
def test_what_a_reply_means(response, outcome):
    if isinstance(outcome, Exception):
        with pytest.raises(RuntimeError) as error:
            supervisor._rpc_result(response, method="m.x")
        assert str(error.value) == str(outcome)
    else:
        assert supervisor._rpc_result(response, method="m.x") == outcome
