"""Run profiles of a project: the model and its file, matching files to profiles, and the
save-warning and Page Preview settings."""

from app.apps.code_zov.runner_profiles.matching import (RunProfileConflictError, RunProfileMatch,
                                                        list_run_profile_candidates, match_run_profile,
                                                        resolve_run_profile_by_id, run_profile_matches_path)
from app.apps.code_zov.runner_profiles.model import (CONFIG_DIR_NAME, CONFIG_FILE_NAME,
                                                     DEFAULT_PAGE_PREVIEW_PROFILE_ID, DEFAULT_PAGE_PREVIEW_URL,
                                                     ENV_NAME_RE, KNOWN_DRAFT_SAVE_MODES, KNOWN_RUNNERS,
                                                     KNOWN_RUNNING_BEHAVIORS, MAX_ADDITIONAL_PORTS,
                                                     RunProfile, RunProfileAdditionalPort, _config_lock,
                                                     load_run_profiles, load_run_profiles_config,
                                                     parse_run_profiles_config, parse_run_profiles_config_json,
                                                     run_profiles_config_path, save_run_profiles_config)
from app.apps.code_zov.runner_profiles.settings import (fallback_show_save_warning,
                                                        install_default_page_preview_profile,
                                                        set_run_save_warning)

__all__ = ["CONFIG_DIR_NAME", "CONFIG_FILE_NAME", "DEFAULT_PAGE_PREVIEW_PROFILE_ID", "DEFAULT_PAGE_PREVIEW_URL",
           "ENV_NAME_RE", "KNOWN_DRAFT_SAVE_MODES", "KNOWN_RUNNERS", "KNOWN_RUNNING_BEHAVIORS",
           "MAX_ADDITIONAL_PORTS", "RunProfile", "RunProfileAdditionalPort", "RunProfileConflictError",
           "RunProfileMatch", "_config_lock", "fallback_show_save_warning", "install_default_page_preview_profile",
           "list_run_profile_candidates", "load_run_profiles", "load_run_profiles_config", "match_run_profile",
           "parse_run_profiles_config", "parse_run_profiles_config_json", "resolve_run_profile_by_id",
           "run_profile_matches_path", "run_profiles_config_path", "save_run_profiles_config",
           "set_run_save_warning"]
