"""The sidebar's windows: the persisted document of window slots, their URLs, the launcher's app
catalog, the run-target routes and surfaces of URL windows, and the window operations."""

from app.apps.code_zov.ui_ipc.sidebar_window_state.catalog import (  # noqa: F401
    _app_id_from_params, _app_manifest, _base_url_from_params, _console_worker_id_param, _console_worker_prefix,
    _default_token_id, _derive_console_worker_id, _derive_token_id, _host_id_param, _icon_from_manifest,
    _is_stateful_manifest, _iter_app_manifests, _lane_from_params, _launcher_app_catalog_entry,
    _manifest_base_url, _manifest_sidebar_state, _stateful_app_catalog_entry, _stateful_manifest,
    _token_id_param, list_launcher_apps, list_stateful_apps)
from app.apps.code_zov.ui_ipc.sidebar_window_state.document import (  # noqa: F401
    MAX_SIDEBAR_WINDOW_BYTES, MAX_SIDEBAR_WINDOWS, STATE_LOCK, _canonicalize_code_zov_identity,
    _canonicalize_legacy_code_zov_slot, _empty_state, _load_pref_state, _read_raw_pref_state, _save_pref_state,
    _upsert_slot, _without_slot_timestamps, get_sidebar_window_state)
from app.apps.code_zov.ui_ipc.sidebar_window_state.operations import (  # noqa: F401
    activate_sidebar_window, close_sidebar_app_windows, close_sidebar_window, create_sidebar_window,
    open_sidebar_window_url, update_sidebar_window_readiness)
from app.apps.code_zov.ui_ipc.sidebar_window_state.slots import (  # noqa: F401
    _host_id_for, _normalize_readiness, _normalize_slot, _normalize_url_slot, _url_host_id)
from app.apps.code_zov.ui_ipc.sidebar_window_state.surfaces import (  # noqa: F401
    _normalize_extension_webview_surface, _normalize_run_profile_surface, _normalize_run_target_descriptor,
    _normalize_run_target_route)
from app.apps.code_zov.ui_ipc.sidebar_window_state.urls import (  # noqa: F401
    _build_window_url, _normalize_query_state, _query_state_from_params, _query_state_from_url,
    _reserved_query_keys, _validate_state_url, _validate_url_slot_url, _with_url_params)
from app.apps.code_zov.ui_ipc.sidebar_window_state.values import (  # noqa: F401
    ALLOWED_READINESS_STATUSES, CODE_ZOV_IDENTITY_FIELDS, LEGACY_CODE_ZOV_IDENTITY_RE, RUN_TARGET_TICKET_RE,
    SIDEBAR_WINDOW_STATE_PREF_KEY, SIDEBAR_WINDOW_STATE_VERSION, JsonObject, _as_bool, _as_int, _as_list,
    _as_object, _new_instance_id, _norm, _now_ms)
from app.apps.code_zov.ui_ipc.sidebar_window_state.webviews import reconcile_extension_webview_slots  # noqa: F401
