from app.tests.run_profiles.support import project  # noqa: F401 - a fixture of this folder's tests
