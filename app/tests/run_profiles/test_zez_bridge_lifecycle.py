import pytest

from app.apps.code_zov import native_zez
from app.apps.code_zov.worker_services import run_profile_zez_bridge as bridge
from app.tests.worker_core.support import RecordingBridge


@pytest.mark.parametrize("primary, fallback, url", [
    ("http://hub:1//", "http://other:2", "http://hub:1"),
    ("", "http://other:2/", "http://other:2"),
    (None, None, "http://127.0.0.1:8089"),
    ("", "", "http://127.0.0.1:8089"),
])
def test_the_hubs_url(monkeypatch, primary, fallback, url):
    for name, value in [("FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL", primary), ("ZV_FRAMEWORK_URL", fallback)]:
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    assert bridge._framework_url() == url


def test_start_twice_is_one_client_and_stop_resets_the_stream(domain, monkeypatch):
    observer = RecordingBridge()
    monkeypatch.setattr(native_zez, "_bridge", observer)
    monkeypatch.setenv("FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL", "http://127.0.0.1:9/")

    async def chunk(shell_id, text):
        pass

    async def scenario():
        bridge.configure_terminal_log_stream(on_chunk=chunk, on_reconnect=None, on_reset=None, on_remove=None,
                                             on_snapshot=None)
        bridge.start_run_profile_zez_bridge()
        client = bridge._client
        bridge.start_run_profile_zez_bridge()
        assert bridge._client is client and sorted(client.handlers) == [
            "connect", "connect_error", "disconnect", "overflow", "zez_notification"]
        await bridge._connect_task
        bridge._relevant_shell_labels["s-1"] = "runner-profile:code_zov:a"
        with pytest.raises(RuntimeError, match="ZEZ terminal log transport is disconnected"):
            await bridge.ensure_terminal_log_stream("t-1")
        requested = list(bridge._terminal_log_requested_shell_ids)
        lock = bridge._terminal_log_lock
        await bridge.stop_run_profile_zez_bridge()
        return requested, lock

    requested, lock = domain.run(scenario())
    assert requested == ["t-1"] and observer.zez_urls == ["http://127.0.0.1:9"]
    assert bridge._client is None and bridge._relevant_shell_labels == {}
    assert (bridge._terminal_log_requested_shell_ids, bridge._terminal_log_open_shell_ids) == ({}, {})
    assert bridge._terminal_log_lock is not lock and bridge._terminal_log_chunk_handler is chunk
    domain.run(bridge.stop_run_profile_zez_bridge())  # a stop without a start
    bridge.configure_terminal_log_stream(on_chunk=None, on_reconnect=None, on_reset=None, on_remove=None,
                                         on_snapshot=None)


def test_without_an_observer_the_start_fails_before_anything_changes(domain, monkeypatch):
    monkeypatch.setattr(native_zez, "_bridge", None)

    async def scenario():
        with pytest.raises(RuntimeError, match="native ZEZ observer is not configured"):
            bridge.start_run_profile_zez_bridge()
        return bridge._client, bridge._connect_task

    assert domain.run(scenario()) == (None, None)
