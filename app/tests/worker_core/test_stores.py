"""The process-wide stores and loose-path sidecar lookup (in children: the stores are created when
their module loads), and the profiler's and the latency metrics' lines."""

import json

import pytest

from app.tests.worker_core.support import child_results, run_worker_child


def test_one_history_store_one_preferences_store_and_loose_sidecars(tmp_path):
    home = tmp_path / "home"
    (home / "proj").mkdir(parents=True)
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    done = run_worker_child(tmp_path, f"""
        import concurrent.futures
        from app.apps.code_zov import stores
        from app.apps.code_zov.history_store import HistoryStore
        from app.apps.code_zov.project_sidecar import ProjectSidecar
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            seen = set(pool.map(lambda _: id(stores.get_history_store()), range(8)))
        report(len(seen) == 1 and id(stores.get_history_store()) in seen)
        report(stores.get_preferences_store() is stores.get_preferences_store())
        report(str(stores.get_history_store().path))
        report(str(stores.get_preferences_store().path))
        report([stores.get_project_sidecar(None), stores.get_project_sidecar("")])
        report(stores.get_project_sidecar("~/proj").project_path)
        report(stores.get_project_sidecar({str(tmp_path / 'link')!r}).project_path)
        report(stores.get_project_sidecar({str(tmp_path / 'missing' / 'x')!r}).project_path)
        ProjectSidecar.load_or_create = classmethod(lambda cls, path: 1 / 0)
        report(stores.get_project_sidecar("/anything"))
        try:
            stores.get_project_sidecar(5)
        except TypeError:
            report("type error")
        stores._history_store = object()
        try:
            stores.get_history_store()
        except TypeError:
            report("not a store")
    """)
    (same, prefs_same, history, preferences, empties, from_home, through_link, missing, failing, type_error,
     not_a_store) = child_results(done)
    assert same and prefs_same
    assert history == str(tmp_path / "data" / "code_zov" / "history.json")
    assert preferences == str(tmp_path / "config" / "code_zov" / "preferences.json")
    assert empties == [None, None]
    assert from_home == str(home / "proj")
    assert through_link == str(tmp_path / "real")
    assert missing == str(tmp_path / "missing" / "x")
    assert failing is None and type_error == "type error" and not_a_store == "not a store"
    prefs = json.loads((tmp_path / "config" / "code_zov" / "preferences.json").read_text())
    assert list(prefs) == ["editor", "ui", "projects"] and prefs["editor"]["theme"] == "github-dark-default"
    assert "webWorkersEnabled" not in prefs["ui"]
    assert not (tmp_path / "data" / "code_zov" / "history.json").exists()


def test_stores_fail_to_load_when_preferences_cannot_be_created(tmp_path):
    (tmp_path / "config").write_text("a file where a directory must be")
    done = run_worker_child(tmp_path, "from app.apps.code_zov import stores")
    assert done.returncode != 0 and "Error" in done.stderr


PROFILER = """
from app.apps.code_zov import sidecar_profile as profile
report(profile.ENABLED)
for n in range(25):
    profile.record(f"op{n:02d}", 1_000_000)
profile.record("op00", 1_234_567, chars=10)
profile.record("op01", -5, chars=-3)
profile.emit_window("worker_start")
profile.record("late", 2)
profile.emit_window("worker_start")
profile.emit_window("first_full_boot_snapshot")
try:
    profile.record(5)
except TypeError:
    report("type error")
"""


@pytest.mark.parametrize("value, enabled", [("TRUE", True), ("yes", True), (" 1", False), ("on", False), ("", False)])
def test_the_sidecar_profiler(tmp_path, value, enabled):
    done = run_worker_child(tmp_path, PROFILER, env={"ZOV_RUNTIME_DEBUG": value})
    assert child_results(done) == [enabled, "type error"]
    lines = [line for line in done.stderr.splitlines() if line.startswith("[sidecar_profile] ")]
    if not enabled:
        assert lines == []
        return
    first, second = (json.loads(line[len("[sidecar_profile] "):]) for line in lines)
    assert first["phase"] == "worker_start"
    assert list(first["operations"]) == [f"op{n:02d}" for n in range(24)]
    assert first["operations"]["op00"] == {"count": 2, "total_ms": 2.235, "max_ms": 1.235, "chars": 10}
    assert first["operations"]["op01"] == {"count": 2, "total_ms": 1.0, "max_ms": 1.0, "chars": 0}
    assert second == {"phase": "first_full_boot_snapshot",
                      "operations": {"late": {"count": 1, "total_ms": 0.0, "max_ms": 0.0, "chars": 0}}}
    assert lines[0] == "[sidecar_profile] " + json.dumps(first, separators=(",", ":"))


def test_negative_durations_only_count(tmp_path):
    done = run_worker_child(tmp_path, """
        from app.apps.code_zov import sidecar_profile as profile
        profile.record("neg", -1)
        profile.emit_window("p")
    """, env={"ZOV_RUNTIME_DEBUG": "1"})
    assert '"neg":{"count":1,"total_ms":0.0,"max_ms":0.0,"chars":0}' in done.stderr


METRICS = """
from app.apps.code_zov import diagnostics_latency_metrics as m
report(m.diagnostics_latency_metrics_enabled())
m.record_latency_event("event", {"kind": "replaced", "a": 1})
small = m.DiagnosticsLatencyMetrics(enabled=True, max_open_traces=2)
for rid in "abc":
    small.begin_open(rid, f"/{rid}", "src")
report(list(small._open_traces))
small.record_open_stage("b", "parsed", duration_ms=1.23456)
small.begin_open("d", "/d", "src")
report(list(small._open_traces))
small.record_open_stage("never", "stage", fields={"x": 1})
small.finish_open("b", "done")
report(small.open_trace_count)
small.finish_open("b", "again")
small.begin_open("", "/e", "src")
report([m.DiagnosticsLatencyMetrics(enabled=True, max_open_traces=0).max_open_traces, m.elapsed_ms(0), m.elapsed_ms(-5)])
"""


def metric_lines(stdout):
    lines = [line for line in stdout.splitlines() if line.startswith("{")]
    for line in lines:
        assert line == json.dumps(json.loads(line), sort_keys=True, separators=(",", ":"))
    return [json.loads(line) for line in lines]


@pytest.mark.parametrize("value, enabled", [(" TRUE ", True), ("On", True), ("2", False), (None, False)])
def test_latency_metrics(tmp_path, value, enabled):
    env = {"CODE_ZOV_DIAGNOSTICS_LATENCY_METRICS": value} if value is not None else {}
    done = run_worker_child(tmp_path, METRICS, env=env)
    flag, first_traces, later_traces, count, limits = child_results(done)
    assert flag is enabled
    assert first_traces == ["b", "c"] and later_traces == ["b", "d"] and count == 1
    assert limits == [1, 0.0, 0.0]
    lines = metric_lines(done.stdout)
    if enabled:
        assert lines[0]["kind"] == "replaced" and lines[0]["system"] == "code_zov.diagnostics_latency"
        lines = lines[1:]
    stages = [(line["request_id"], line["stage"]) for line in lines]
    assert stages == [("a", "backend_received"), ("b", "backend_received"), ("c", "backend_received"),
                      ("b", "parsed"), ("d", "backend_received"), ("never", "stage"), ("b", "done"), ("b", "again")]
    parsed = lines[3]
    assert parsed["duration_ms"] == 1.235 and parsed["path"] == "/b" and "total_ms" in parsed
    assert set(lines[5]) == {"kind", "request_id", "stage", "system", "ts_ms", "x"}
    assert "total_ms" in lines[6] and "total_ms" not in lines[7]


def test_engineio_queue_samples():
    from app.apps.code_zov.diagnostics_latency_metrics import EngineIoQueueSample, sample_engineio_queues
    from app.apps.code_zov.native_socketio import NativeSocketServer

    class Queue:
        def __init__(self, depth):
            self.depth = depth

        def qsize(self):
            if self.depth is None:
                raise OSError("gone")
            return self.depth

    class Socket:
        def __init__(self, depth):
            self.queue = Queue(depth)

    class Eio:
        sockets = {n: Socket(d) for n, d in enumerate([3, 0, 5, None])}

    class Server:
        eio = Eio()

    class Owner:
        server = Server()

    assert sample_engineio_queues(NativeSocketServer()) == EngineIoQueueSample(0, 0, 0)
    assert sample_engineio_queues(Owner()) == EngineIoQueueSample(4, 8, 5)
    assert sample_engineio_queues(Server()) == EngineIoQueueSample(4, 8, 5)
