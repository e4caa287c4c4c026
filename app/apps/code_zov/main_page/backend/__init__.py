"""The main page's state payload and the project service behind it."""
