"""The code app: its worker's entry points and the modules of its logic."""
