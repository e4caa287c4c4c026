"""Run-profile surfaces: sidebar windows that show a run profile's shell. The sidebar has no window
slots yet, so there is nothing to close and both operations answer 0."""


async def close_run_profile_surface_for_shell(*, shell_id: str, shell_label: str, source: str) -> int:
    return 0


async def reconcile_run_profile_surfaces(live_shell_ids: set[str]) -> int:
    return 0
