"""The code app's manifest and worker shellspec, as the server's registry and launcher read them."""

import json
from pathlib import Path

APP = Path(__file__).resolve().parents[2] / "apps" / "code_zov"


def test_the_manifest_names_a_pipe_ready_worker_over_the_package_root():
    manifest = json.loads((APP / "manifest.json").read_text(encoding="utf-8"))
    assert manifest["id"] == "code_zov" and manifest["readiness_support"] == "pipe"
    root = (APP / manifest["entrypoints"]["backend_blueprint"]).resolve()
    assert (root / "app" / "apps" / "code_zov" / "native_worker.py").is_file()
    assert "shellspec" not in manifest  # the default entry: shellspec/app_worker.yaml#app-worker
    [route] = manifest["sio_service"]["routes"]
    assert route["target"] == "app_worker" and route["upstream_path"] == "/socket.io/"
    assert all(path.startswith("/api/app/code_zov/") for path in [route["public_path"], *route["aliases"]])


def test_the_shellspec_starts_the_worker_on_its_pipe():
    text = (APP / "shellspec" / "app_worker.yaml").read_text(encoding="utf-8")
    lines = [line.strip() for line in text.splitlines() if line.strip() and not line.startswith("#")]
    assert lines[:3] == ["shells:", "app-worker:", "backend: pipe"]
    assert 'command: ["code-zov-worker", "${BACKEND_MODULE_PATH}", "${free_port}"]' in lines
    assert 'ZV_APP_WORKER_PORT: "${free_port}"' in lines
