"""No import cycles among korvix's modules: a layer imports only the layers below it.

Counted: module-level imports (outside `if TYPE_CHECKING:`), and in korvix.cli, imports inside
functions too (the commands import lazily, and a lazy cycle is still a cycle)."""

import ast
from pathlib import Path

import korvix

ROOT = Path(korvix.__file__).resolve().parent


def module_name(path):
    parts = path.relative_to(ROOT.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports(tree, name, is_package, deep):
    """The korvix modules that `tree` (module `name`) imports."""
    package = name if is_package else name.rpartition(".")[0]

    def walk(nodes):
        for node in nodes:
            if isinstance(node, ast.If) and getattr(node.test, "id", "") == "TYPE_CHECKING":
                yield from walk(node.orelse)
                continue
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) and not deep:
                continue
            if isinstance(node, ast.Import):
                yield from (alias.name for alias in node.names)
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    anchor = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package
                    base = f"{anchor}.{base}" if base else anchor
                yield base
                yield from (f"{base}.{alias.name}" for alias in node.names)
            yield from walk(ast.iter_child_nodes(node))

    return set(walk(tree.body))


def graph():
    sources = {module_name(p): p for p in ROOT.rglob("*.py")}
    edges = {}
    for name, path in sources.items():
        deep = name == "korvix.cli" or name.startswith("korvix.cli.")
        found = imports(ast.parse(path.read_text()), name, path.name == "__init__.py", deep)
        edges[name] = {m for m in found if m in sources and m != name
                       and not name.startswith(m + ".")}  # a module's own package is no edge
    return edges


def cycle(edges):
    """One cycle as a list of module names, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for nxt in sorted(edges[node]):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path + [nxt])
                if found:
                    return found
        state[node] = "done"
        return None

    for start in sorted(edges):
        if start not in state:
            found = visit(start, [start])
            if found:
                return found
    return None


def test_no_import_cycles():
    assert cycle(graph()) is None


def test_the_walk_sees_a_cycle():
    """The check itself: a cycle among the real edges plus one more is found."""
    edges = graph()
    edges["korvix._levels"] = edges["korvix._levels"] | {"korvix.cli.keygen"}
    assert cycle(edges) is not None
