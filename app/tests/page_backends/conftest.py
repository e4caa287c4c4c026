from app.tests.extensions.support import layout  # noqa: F401  (the stand-in code-server layout)
