"""In-process editor objects that record the operations the preference services call on them."""


class RecordingEditor:
    def __init__(self, name: str = "editor", fail: set[str] | None = None) -> None:
        self.name = name
        self.calls: list[tuple] = []
        self.fail = fail or set()
        self.show_minimap = None

    def __getattr__(self, operation):
        if operation.startswith("_"):
            raise AttributeError(operation)

        def call(*args, **kwargs):
            self.calls.append((operation, *args, *sorted(kwargs.items())))
            if operation in self.fail:
                raise RuntimeError(f"{self.name} cannot {operation}")
        return call
