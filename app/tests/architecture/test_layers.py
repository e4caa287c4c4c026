"""The code app's layers hold: no module imports a module of a layer above its own, and no import
circle is longer than three modules. Imports are read with `ast` from every module of the package
(tests left out), wherever they stand in the module (an import inside a function still ties the
two), `importlib.import_module` of a named module included. Importing `a.b.c` also loads the packages `a` and `a.b`, so those whose `__init__` imports
anything count as imported too, except the importer's own enclosing packages, which are loaded
before it anyway."""

import ast
import sys
from pathlib import Path

PACKAGE = "app.apps.code_zov"
PACKAGE_ROOT = Path(__file__).resolve().parents[2] / "apps" / "code_zov"

# Lowest first. A module belongs to the layer of the longest entry that is it or encloses it;
# modules no entry names (helpers that import none of these) are held to the circle rule alone.
LAYERS: tuple[tuple[str, tuple[str, ...]], ...] = (
    ("stores and sidecars", (
        "draft_index_sidecar", "history_store", "persistence_io", "preferences_store", "project_sidecar",
        "shared_documents.store", "sidecar_profile", "stores", "write_temporaries",
    )),
    ("worker services", ("worker_services",)),
    ("explorer and terminal", ("explorer", "terminal_backend")),
    ("editor", ("monaco_editor",)),
    ("host", ("host",)),
    ("UI IPC and the page's notices", ("ui_ipc", "run_profile_events", "run_profile_surfaces")),
    ("gateway and entry", ("socketio_gateway", "explorer_runtime", "main")),
)
LONGEST_CIRCLE_ALLOWED = 3


def _modules() -> dict[str, tuple[Path, bool]]:
    modules = {}
    for path in sorted(PACKAGE_ROOT.rglob("*.py")):
        parts = list(path.relative_to(PACKAGE_ROOT).with_suffix("").parts)
        if "tests" in parts:
            continue
        is_package = parts[-1] == "__init__"
        if is_package:
            parts.pop()
        modules[".".join([PACKAGE, *parts])] = (path, is_package)
    return modules


def _known(name: str, modules) -> str | None:
    while name and name not in modules:
        name = name.rpartition(".")[0]
    return name or None


def _texts(tree: ast.Module) -> dict[str, str]:
    """The module's top-level names bound to a text, which `import_module` may be given."""
    texts = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and isinstance(node.value, ast.Constant) and isinstance(node.value.value, str):
            texts.update((target.id, node.value.value) for target in node.targets if isinstance(target, ast.Name))
    return texts


def _imported_by_call(node: ast.Call, texts: dict[str, str]) -> str | None:
    """The module an `importlib.import_module(...)` or `__import__(...)` call names, when it is a text."""
    function = node.func
    called = function.attr if isinstance(function, ast.Attribute) else getattr(function, "id", None)
    if called not in ("import_module", "__import__") or not node.args:
        return None
    argument = node.args[0]
    if isinstance(argument, ast.Constant) and isinstance(argument.value, str):
        return argument.value
    return texts.get(argument.id) if isinstance(argument, ast.Name) else None


def _imports(name: str, path: Path, is_package: bool, modules) -> set[str]:
    found = set()
    tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
    texts = _texts(tree)
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and (called := _imported_by_call(node, texts)):
            found.add(_known(called, modules))
        elif isinstance(node, ast.Import):
            found.update(_known(alias.name, modules) for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                package = name.split(".") if is_package else name.split(".")[:-1]
                package = package[:len(package) - (node.level - 1)]
                base = ".".join(package + ([node.module] if node.module else []))
            for alias in node.names:
                found.add(_known(f"{base}.{alias.name}", modules) or _known(base, modules))
    return {target for target in found if target and target != name}


def _enclosing(name: str) -> set[str]:
    enclosing = set()
    while name:
        enclosing.add(name)
        name = name.rpartition(".")[0]
    return enclosing


def import_graph() -> dict[str, set[str]]:
    modules = _modules()
    direct = {name: _imports(name, path, is_package, modules) for name, (path, is_package) in modules.items()}
    graph = {}
    for name, targets in direct.items():
        own = _enclosing(name)
        graph[name] = {target for target in targets if target not in own}
        for target in targets:
            # The packages loaded on the way, where their `__init__` imports anything.
            graph[name].update(parent for parent in _enclosing(target.rpartition(".")[0])
                               if parent.startswith(PACKAGE + ".") and parent not in own and direct[parent])
    return graph


def short(name: str) -> str:
    return name.removeprefix(PACKAGE + ".")


def layer_of(name: str) -> int | None:
    relative = short(name)
    best, best_length = None, -1
    for index, (_, entries) in enumerate(LAYERS):
        for entry in entries:
            if (relative == entry or relative.startswith(entry + ".")) and len(entry) > best_length:
                best, best_length = index, len(entry)
    return best


def circles(graph: dict[str, set[str]]) -> list[list[str]]:
    """Strongly connected components of more than one module (Tarjan's, without recursion)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for root in graph:
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, targets = work[-1]
            for target in targets:
                if target not in index:
                    index[target] = low[target] = counter
                    counter += 1
                    stack.append(target)
                    on_stack.add(target)
                    work.append((target, iter(sorted(graph[target]))))
                    break
                if target in on_stack:
                    low[node] = min(low[node], index[target])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component.append(member)
                        if member == node:
                            break
                    if len(component) > 1:
                        found.append(sorted(component))
    return sorted(found, key=len, reverse=True)


def upward_imports(graph: dict[str, set[str]]) -> list[tuple[str, str]]:
    upward = []
    for importer, targets in graph.items():
        own = layer_of(importer)
        if own is None:
            continue
        for target in targets:
            theirs = layer_of(target)
            if theirs is not None and theirs > own:
                upward.append((importer, target))
    return sorted(upward)


def test_layers_and_circles():
    graph = import_graph()
    upward = upward_imports(graph)
    found = circles(graph)
    print(f"{len(graph)} modules, {sum(map(len, graph.values()))} imports; "
          f"circles: {[len(c) for c in found]}; upward imports: {len(upward)}", file=sys.stderr)
    for importer, target in upward:
        print(f"  up: {short(importer)} ({LAYERS[layer_of(importer)][0]}) -> "
              f"{short(target)} ({LAYERS[layer_of(target)][0]})", file=sys.stderr)
    for circle in found:
        print(f"  circle of {len(circle)}: {', '.join(map(short, circle))}", file=sys.stderr)
    assert not upward, f"{len(upward)} imports run from a lower layer to a higher one (listed above)"
    too_long = [c for c in found if len(c) > LONGEST_CIRCLE_ALLOWED]
    assert not too_long, f"import circles longer than {LONGEST_CIRCLE_ALLOWED} modules: {[len(c) for c in too_long]}"
