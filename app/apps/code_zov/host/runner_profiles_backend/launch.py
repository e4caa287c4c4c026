"""Launching the run profile a run request resolved to: start or reuse its shell, register its
run-target routes, wait for its URL and open its sidebar surface, republish the state and answer.
A failure once the shell is up is answered; the launch undoes its own work first."""

from typing import Any

from app.apps.code_zov import page_preview_shell_manager, runner_profile_shell_manager
from app.apps.code_zov.host import run_target_service
from app.apps.code_zov.host.runner_profiles_backend import surfaces as run_profile_surfaces
from app.apps.code_zov.host.runner_profiles_backend.cleanup import (_cleanup_failed_launch,
                                                                    _publish_run_profile_state_best_effort)
from app.apps.code_zov.host.runner_profiles_backend.launches import shell_made
from app.apps.code_zov.runner_profiles import DEFAULT_PAGE_PREVIEW_URL, RunProfileAdditionalPort, RunProfileMatch

PAGE_PREVIEW_PORT = page_preview_shell_manager.DEFAULT_PORT
PAGE_PREVIEW_HMR_PORT = 24678
PAGE_PREVIEW_HMR_LABEL = "Vite / HMR"
PAGE_PREVIEW_RUNNER = "pagePreview"


def _failure(match: RunProfileMatch, message: str) -> dict[str, Any]:
    return {"ok": False, "error": message,
            "data": {"profileId": match.profile.profile_id, "runner": match.profile.runner}}


async def handle_runner_profile_run_request(match: RunProfileMatch, *, source_name: str) -> dict[str, Any]:
    if match.profile.runner == PAGE_PREVIEW_RUNNER:
        return await _launch_page_preview(match, source_name=source_name)
    return await _launch_runner(match, source_name=source_name)


async def _launch_page_preview(match: RunProfileMatch, *, source_name: str) -> dict[str, Any]:
    profile = match.profile
    shell = await page_preview_shell_manager.ensure_page_preview_shell(
        project_root=str(match.project_root), profile_id=profile.profile_id, entry=profile.entry)
    shell_made()
    url = profile.sidebar_url or shell.url or DEFAULT_PAGE_PREVIEW_URL
    try:
        route = await run_target_service.register_run_target_routes(
            owner_id=shell.label, shell_id=shell.shell_id, primary_port=PAGE_PREVIEW_PORT, primary_url=url,
            additional_ports=(RunProfileAdditionalPort(port=PAGE_PREVIEW_HMR_PORT, label=PAGE_PREVIEW_HMR_LABEL),))
        await run_profile_surfaces.wait_for_run_profile_url(project_root=match.project_root,
                                                            profile_id=profile.profile_id, shell_id=shell.shell_id,
                                                            url=url)
        sidebar = await run_profile_surfaces.open_run_profile_surface(
            project_root=match.project_root, profile=profile, shell_id=shell.shell_id, shell_label=shell.label,
            url=url, title="Page Preview", label="Page Preview", source_name=source_name, run_target_route=route)
    except Exception as error:  # a cancellation is no failure: it passes, and nothing is undone
        await _cleanup_failed_launch(match=match, shell_id=shell.shell_id, shell_label=shell.label,
                                     reused=shell.reused)
        return _failure(match, f"Page Preview URL setup failed: {error}")
    await _publish_run_profile_state_best_effort(path=str(match.active_file),
                                                 source=f"{source_name}:page_preview_started")
    return {"ok": True, "data": {
        "action": "pagePreview", "matched": True, "running": True, "profileId": profile.profile_id,
        "runner": profile.runner, "shell_id": shell.shell_id, "url": url, "reused": shell.reused,
        "entry": profile.entry, "path": str(match.active_file), "matchedPath": match.relative_path,
        "sidebar": sidebar, "command_preview": f"Page Preview {profile.entry}"}}


async def _launch_runner(match: RunProfileMatch, *, source_name: str) -> dict[str, Any]:
    profile = match.profile
    root = str(match.project_root)
    try:
        shell = await runner_profile_shell_manager.ensure_runner_profile_shell(
            project_root=root, profile=profile, matched_path=match.relative_path)
    except ValueError as error:
        return _failure(match, str(error))
    shell_made()
    route = None
    if profile.port is not None:
        try:
            route = await run_target_service.register_run_target_routes(
                owner_id=shell.label, shell_id=shell.shell_id, primary_port=profile.port,
                primary_url=profile.sidebar_url or f"http://127.0.0.1:{profile.port}/",
                additional_ports=profile.additional_ports)
        except Exception as error:
            # Only a shell this launch started is stopped; a reused one keeps running as it was.
            stopped = ""
            if not shell.reused:
                await runner_profile_shell_manager.stop_runner_profile_shell(project_root=root,
                                                                             profile_id=profile.profile_id)
                stopped = "; profile stopped"
                await _publish_run_profile_state_best_effort(path=str(match.active_file),
                                                             source=f"{source_name}:route_setup_failed")
            return _failure(match, f"Run target route setup failed{stopped}: {error}")
    sidebar = None
    if profile.sidebar_url:
        title = f"Run {profile.profile_id}"
        try:
            await run_profile_surfaces.wait_for_run_profile_url(project_root=match.project_root,
                                                                profile_id=profile.profile_id,
                                                                shell_id=shell.shell_id, url=profile.sidebar_url)
            sidebar = await run_profile_surfaces.open_run_profile_surface(
                project_root=match.project_root, profile=profile, shell_id=shell.shell_id, shell_label=shell.label,
                url=profile.sidebar_url, title=title, label=title, source_name=source_name, run_target_route=route)
        except Exception as error:
            await _cleanup_failed_launch(match=match, shell_id=shell.shell_id, shell_label=shell.label,
                                         reused=shell.reused)
            return _failure(match, f"Run profile URL setup failed: {error}")
    message = f"Run profile '{profile.profile_id}' " + ("already running" if shell.reused else "started")
    if profile.sidebar_url:
        message += f"; opened {profile.sidebar_url}"
    await _publish_run_profile_state_best_effort(path=str(match.active_file),
                                                 source=f"{source_name}:run_profile_started")
    return {"ok": True, "data": {
        "action": "runProfile", "matched": True, "running": True, "profileId": profile.profile_id,
        "runner": profile.runner, "shell_id": shell.shell_id, "reused": shell.reused, "exec": profile.exec_command,
        "cwd": profile.cwd, "matchedPath": match.relative_path, "path": str(match.active_file), "sidebar": sidebar,
        "command_preview": shell.command_preview, "message": message}}
