"""Paths relative to a project, as the save paths and host actions name files."""

import pytest

from app.apps.code_zov.explorer.services.file_ops import _normalize_rel_path


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "src").mkdir(parents=True)
    (root / "src" / "a.py").write_text("")
    (tmp_path / "proj2").mkdir()
    (root / "inside").symlink_to(root / "src")
    (root / "out").symlink_to(tmp_path / "proj2")
    return root


@pytest.mark.parametrize("raw, expected", [
    ("src/a.py", "src/a.py"),
    ("./src//a.py", "src/a.py"),
    ("src/../src/new/b.py", "src/new/b.py"),
    ("inside/a.py", "src/a.py"),
    ("{root}/src/a.py", "src/a.py"),
    ("{root}/../proj/src", "src"),
    ("", ValueError("path required")),
    ("../proj2/x", ValueError("Path outside project root")),
    ("out/x", ValueError("Path outside project root")),
    ("/etc/passwd", ValueError("Path outside project root")),
])
def test_normalize_rel_path(project, raw, expected):
    raw = raw.format(root=project)
    for root in (project, str(project) + "/src/.."):
        if isinstance(expected, Exception):
            with pytest.raises(ValueError, match=f"^{expected}$"):
                _normalize_rel_path(root, raw)
        else:
            assert _normalize_rel_path(root, raw) == expected
