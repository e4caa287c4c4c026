"""The velmor runtime as a recording shell manager behind the shell managers' hooks, the server's
run-target registry as a recording `call_async` that answers well-formed route sets, local HTTP
servers that answer with a chosen status, and drafts in a project's sidecar."""

import http.server
import threading

from app.apps.code_zov import page_preview_shell_manager, runner_profile_shell_manager
from app.apps.code_zov.host import run_target_service
from app.apps.code_zov.native_shells import ShellRecord
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.libs import pipe_runtime

TICKETS = [c * 64 for c in "abcdef"]


def _route(ticket, port, url, label=None):
    route = {"dto": "RunTargetRoute", "version": 1, "ticket": ticket, "tunnelPath": f"/api/run-targets/{ticket}/tunnel",
             "preferredPort": port, "originalUrl": url, "expiresAt": 0}
    if label is not None:
        route["label"] = label
    return route


class Runtime:
    """The running shells by label; starts, terminations and pipe requests in order."""

    def __init__(self, monkeypatch, fail_terminate=False):
        self.running: dict[str, str] = {}
        self.calls: list = []
        self.fail_terminate = fail_terminate
        self.fail_routes: Exception | None = None
        self.started = 0
        for module in (runner_profile_shell_manager, page_preview_shell_manager):
            monkeypatch.setattr(module, "_framework_get_manager", lambda: self.getter)
            monkeypatch.setattr(module, "_orchestrator_factory", lambda: lambda manager: self)
            monkeypatch.setattr(module, "_spawn_locks", {})
        monkeypatch.setattr(runner_profile_shell_manager, "RELAUNCH_PAUSE_SECONDS", 0)
        monkeypatch.setattr(pipe_runtime, "call_async", self.call_async)
        monkeypatch.setattr(run_target_service, "_run_target_routes_emitter", None)  # no snapshots here

    async def getter(self):
        return self

    def _record(self, label, shell_id):
        return ShellRecord(id=shell_id, label=label, pid=4242, status="running", env_overrides=None, command=None)

    async def find_shell_by_label(self, label, *, status=None):
        shell_id = self.running.get(label)
        return shell_id and self._record(label, shell_id)

    async def list_shells(self):
        return [self._record(label, shell_id) for label, shell_id in self.running.items()]

    async def start_from_ref(self, ref, *, base_dir, ctx, label, record_spec_id, wait_ready):
        self.started += 1
        shell_id = f"s{self.started}"
        self.calls.append(("start", shell_id))
        self.running[label] = shell_id
        return self._record(label, shell_id)

    async def terminate_shell(self, shell_id, *, force=False):
        if self.fail_terminate:
            raise RuntimeError("terminate failed")
        self.calls.append(("terminate", shell_id))
        self.running = {label: sid for label, sid in self.running.items() if sid != shell_id}

    async def call_async(self, method, params, **options):
        self.calls.append((method, params))
        if method == "runTarget.route.release":
            return {"released": True}
        if method == "runTarget.routes.register":
            if self.fail_routes is not None:
                raise self.fail_routes
            additional = [_route(TICKETS[i + 1], extra["port"], extra["originalUrl"], extra["label"])
                          for i, extra in enumerate(params["additionalPorts"])]
            return {"dto": "RunTargetRouteSet", "version": 1, "ownerId": params["ownerId"],
                    "shellId": params["shellId"], "relayGroupId": TICKETS[0],
                    "primary": _route(TICKETS[0], params["primaryPort"], params["primaryUrl"]),
                    "additional": additional}
        raise RuntimeError("no listing here")

    def methods(self):
        return [call[0] for call in self.calls]


class StatusServer:
    """A local HTTP server answering every GET with `status`, which the test may change."""

    def __init__(self, status=200):
        self.status = status
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(owner.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def store_draft(root, path):
    sidecar = ProjectSidecar.load_or_create(root)
    sidecar.upsert_cached_document(file_path=str(path), content="draft\n", base_sha256="", run_id="r",
                                   shell_id="s", shell_run_id="sr", launcher_pid=1, worker_pid=2)
    sidecar.save()
