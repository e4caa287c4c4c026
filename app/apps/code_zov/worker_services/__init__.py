"""Services of the code app's worker shared by its subsystems: the fact bus and the worker runtime."""
