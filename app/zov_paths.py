"""The product's four home directories (cache, data, config, runtime), resolved from the environment
exactly as zov-server resolves its own, so that the app and the server agree on every path. Nothing
is created here; the process environment is read at every call, and the paths of each state of it
are made once (the domain loop asks for them several times a save)."""

import functools
import os
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

PRODUCT_DIR = "zov"


@dataclass(frozen=True, slots=True)
class ZovPaths:
    cache_home: Path
    data_home: Path
    config_home: Path
    runtime_home: Path


def resolve_zov_paths(
    environ: Mapping[str, str] | None = None,
    *,
    home: str | os.PathLike | None = None,
    uid: int | None = None,
    platform_temp: str | os.PathLike | None = None,
) -> ZovPaths:
    """`environ` defaults to the process environment, `home` to its HOME, `uid` to the effective
    user id and `platform_temp` to TMPDIR or /tmp. A root that cannot be made absolute fails with
    ValueError "<NAME> must be an absolute path: <path>"."""
    if uid is not None and (isinstance(uid, bool) or not isinstance(uid, int)):
        raise TypeError(f"uid must be an integer, not {type(uid).__name__}")
    if environ is None:
        read = tuple((name, value) for name in _ENVIRONMENT if (value := os.environ.get(name)) is not None)
        return _process_paths(read, home, os.geteuid() if uid is None else uid, platform_temp)
    return _resolved(environ, home, uid, platform_temp)


# Every variable the resolution below reads: the process environment's paths are kept by their values.
_ENVIRONMENT = ("HOME", "TMPDIR", "ZOV_CACHE_HOME", "XDG_CACHE_HOME", "ZOV_DATA_HOME", "XDG_DATA_HOME",
                "ZOV_CONFIG_HOME", "XDG_CONFIG_HOME", "ZOV_RUNTIME_HOME", "XDG_RUNTIME_DIR", "ANDROID_ROOT",
                "ANDROID_DATA", "PREFIX")


@functools.lru_cache(maxsize=16)
def _process_paths(read: tuple[tuple[str, str], ...], home: str | os.PathLike | None, uid: int,
                   platform_temp: str | os.PathLike | None) -> ZovPaths:
    return _resolved(dict(read), home, uid, platform_temp)


def _resolved(env: Mapping[str, str], home: str | os.PathLike | None, uid: int | None,
              platform_temp: str | os.PathLike | None) -> ZovPaths:
    if home is None:
        home = env.get("HOME", os.environ.get("HOME", "."))
    if platform_temp is None:
        platform_temp = env.get("TMPDIR", "/tmp")
    uid = os.geteuid() if uid is None else uid
    home_path = Path(home)
    return ZovPaths(
        cache_home=_xdg_root(env, "ZOV_CACHE_HOME", "XDG_CACHE_HOME", home_path / ".cache"),
        data_home=_xdg_root(env, "ZOV_DATA_HOME", "XDG_DATA_HOME", home_path / ".local" / "share"),
        config_home=_xdg_root(env, "ZOV_CONFIG_HOME", "XDG_CONFIG_HOME", home_path / ".config"),
        runtime_home=_runtime_root(env, uid, Path(platform_temp)),
    )


def _set(env: Mapping[str, str], name: str) -> str | None:
    value = env.get(name)
    if value is None or not value.strip():
        return None
    return value.strip()


def _absolute(name: str, path: Path) -> Path:
    if not str(path).startswith("/"):
        raise ValueError(f"{name} must be an absolute path: {path}")
    return path


def _xdg_root(env: Mapping[str, str], explicit: str, xdg: str, home_default: Path) -> Path:
    if (value := _set(env, explicit)) is not None:
        return _absolute(explicit, Path(value))
    if (value := _set(env, xdg)) is not None:
        return _absolute(xdg, Path(value)) / PRODUCT_DIR
    return _absolute("HOME", home_default) / PRODUCT_DIR


def _android(env: Mapping[str, str]) -> bool:
    if _set(env, "ANDROID_ROOT") or _set(env, "ANDROID_DATA"):
        return True
    return "/com.termux/" in env.get("PREFIX", "")


def _runtime_root(env: Mapping[str, str], uid: int, platform_temp: Path) -> Path:
    user_dir = f"zov-{uid}"
    if (value := _set(env, "ZOV_RUNTIME_HOME")) is not None:
        return _absolute("ZOV_RUNTIME_HOME", Path(value))
    if (value := _set(env, "XDG_RUNTIME_DIR")) is not None:
        return _absolute("XDG_RUNTIME_DIR", Path(value)) / PRODUCT_DIR
    if (value := _set(env, "TMPDIR")) is not None:
        return _absolute("TMPDIR", Path(value)) / user_dir
    if _android(env) and (value := _set(env, "PREFIX")) is not None:
        return _absolute("PREFIX", Path(value)) / "tmp" / user_dir
    return _absolute("platform temporary directory", platform_temp) / user_dir


@functools.cache
def zov_data_home() -> Path:
    """The data home of this process, taken once: files recorded under it must not move while the
    process runs."""
    return resolve_zov_paths().data_home
