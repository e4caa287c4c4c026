"""The run-profile back end: which profile a run request means, its launch, the state and stop
requests, and the clean-up of a launch that failed."""

from app.apps.code_zov.host.runner_profiles_backend.cleanup import (_cleanup_failed_launch,
                                                                    _publish_run_profile_state_best_effort,
                                                                    _release_route_best_effort)
from app.apps.code_zov.host.runner_profiles_backend.launch import (PAGE_PREVIEW_HMR_PORT, PAGE_PREVIEW_PORT,
                                                                   handle_runner_profile_run_request)
from app.apps.code_zov.host.runner_profiles_backend.resolution import (_devtools_target_id, _text,
                                                                       build_run_profile_selection_response,
                                                                       maybe_handle_runner_profile_run_request,
                                                                       resolve_runner_profile_run_request)
from app.apps.code_zov.host.runner_profiles_backend.state_stop import (handle_run_profile_state_get_request,
                                                                       handle_run_profile_stop_request)

__all__ = ["PAGE_PREVIEW_HMR_PORT", "PAGE_PREVIEW_PORT", "_cleanup_failed_launch", "_devtools_target_id",
           "_publish_run_profile_state_best_effort", "_release_route_best_effort", "_text", "build_run_profile_selection_response",
           "handle_run_profile_state_get_request", "handle_run_profile_stop_request",
           "handle_runner_profile_run_request", "maybe_handle_runner_profile_run_request",
           "resolve_runner_profile_run_request"]
