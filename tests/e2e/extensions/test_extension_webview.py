"""Closing extension webviews and resetting a client's webview state from a browser connection on
"/ui_ipc", through zov-server's proxy into the real code app worker, whose adapter supervisor runs
our adapter program under node, or the scripted fault peer in its place."""

import pytest

from adapter.adapter_support import adapter  # noqa: F401 (the fixtures are used by name)
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import requires_worker
from ui_ipc_support import UiClient

pytestmark = requires_worker

CLIENT = "client_webview00001"


@pytest.fixture
def browser(debug_code_server):
    client = UiClient(debug_code_server.url, f"client_instance_id={CLIENT}")
    yield client
    client.close()


def error_of(reply: dict) -> list:
    assert "result" not in reply, reply
    return [reply["error"]["code"], reply["error"]["message"]]


def test_dispose_and_reset_answered_by_the_adapter(adapter, browser):
    assert error_of(browser.request("ui.host.extensionWebview.dispose", {"surfaceId": "w1"})) == [
        -32603, "Adapter pipe not available — shell not started"]
    assert adapter.ensure(adapter.project())["state"]["status"] == "ready"

    assert browser.request("ui.host.extensionWebview.dispose", {"surfaceId": "  w1 "})["result"] == {
        "ok": True, "surfaceId": "w1"}
    # A browser connection's requests carry its own client instance, whatever they name.
    assert browser.request("ui.host.extensionWebview.clientState.reset",
                           {"clientInstanceId": "tab-2"})["result"] == {"ok": True, "clientInstanceId": CLIENT}
    for params in ({}, {"surfaceId": "   "}, {"surfaceId": "", "surface_id": None}):
        assert error_of(browser.request("ui.host.extensionWebview.dispose", params)) == [
            -32603, "surfaceId is required"], params
    # The refused requests never reached the adapter: ping, connect, then the two forwarded ones.
    assert adapter.eval("result = state._rpc_counter") == 4


def test_the_adapter_gets_the_requesting_client_and_its_errors_reach_the_browser(adapter, browser):
    adapter.use_scripted()
    assert adapter.ensure(adapter.project())["state"]["status"] == "ready"
    adapter.script({"vscode.webview.dispose": [{"result": {"closed": ["w1"]}}, {"error": "no webview w2"},
                                               {"error": ""}]})
    assert browser.request("ui.host.extensionWebview.dispose", {"surfaceId": "w1"})["result"] == {"closed": ["w1"]}
    assert error_of(browser.request("ui.host.extensionWebview.dispose", {"surface_id": "w2"})) == [
        -32603, "no webview w2"]
    assert error_of(browser.request("ui.host.extensionWebview.dispose", {"surfaceId": 3})) == [
        -32603, "Extension webview close failed"]
    forwarded = [request for request in adapter.requests() if request["method"].startswith("vscode.")]
    assert [request["params"] for request in forwarded] == [
        {"surfaceId": "w1", "source": CLIENT}, {"surfaceId": "w2", "source": CLIENT},
        {"surfaceId": "3", "source": CLIENT}]
