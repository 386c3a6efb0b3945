"""The type stubs as a user's project meets them: no configuration, installed package.

tests/typing/user_script.py touches every public name with the types a user
expects and must pass mypy --strict and pyright (strict) cleanly;
tests/typing/misuse.py holds mistakes that both must flag, line by line.
`mypy.stubtest` compares the stubs of _korvix_core and _korvix_native with the modules, and
the pure-Python submodules' own sources must pass both checkers in strict mode.
The checkers run in a temporary directory, so nothing of this repository
(configuration, sources on a path) helps them find the stubs.
"""

import ast
import importlib.metadata
import importlib.util
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import korvix

HERE = pathlib.Path(__file__).parent / "typing"
ROOT = HERE.parents[2]
SCRIPTS = ("user_script.py", "misuse.py")


def expected_error_lines():
    lines = (HERE / "misuse.py").read_text().splitlines()
    return {n for n, line in enumerate(lines, 1) if "# expect-error" in line}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    d = tmp_path_factory.mktemp("userproject")
    for name in SCRIPTS:
        shutil.copy(HERE / name, d / name)
    return d


def need(tool):
    if importlib.util.find_spec(tool) is None:
        pytest.skip(f"{tool} is not installed (it is in the 'test' extra)")
    if tool == "pyright":
        probe = run(["pyright", "--version"], None)
        if probe.returncode != 0:
            pytest.skip("pyright could not start its Node.js runtime: " + probe.stderr[-300:])


def run(args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=300)


def flagged_lines(output, filename):
    found = {}
    for m in re.finditer(rf"{re.escape(filename)}:(\d+):.*", output):
        found.setdefault(filename, set()).add(int(m.group(1)))
    return found.get(filename, set())


def checker_command(tool):
    if tool == "mypy":
        return ["mypy", "--strict", "--cache-dir", ".mypy_cache", *SCRIPTS]
    return ["pyright", "--pythonpath", sys.executable, *SCRIPTS]


@pytest.mark.parametrize("tool", ["mypy", "pyright"])
def test_checkers_accept_user_code_and_flag_misuse(project, tool):
    need(tool)
    out = run(checker_command(tool), project)
    text = out.stdout + out.stderr
    assert flagged_lines(text, "user_script.py") == set(), text
    assert flagged_lines(text, "misuse.py") == expected_error_lines(), text


@pytest.mark.parametrize("tool", ["mypy", "pyright"])
def test_package_sources_pass_the_strict_checkers(tmp_path, tool):
    """The pure-Python submodules are fully annotated: no errors, and no ignores needed."""
    need(tool)
    sources = ROOT / "python" / "korvix"
    assert not [str(p.relative_to(sources)) for p in sources.rglob("*.py")
                if "type: ignore" in p.read_text()]
    if tool == "mypy":
        args = ["mypy", "--strict", "--cache-dir", ".mypy_cache", str(sources)]
    else:
        (tmp_path / "pyrightconfig.json").write_text('{"typeCheckingMode": "strict"}')
        args = ["pyright", "-p", "pyrightconfig.json", "--pythonpath", sys.executable,
                str(sources)]
    out = run(args, tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.mark.parametrize("module", ["_korvix_core", "_korvix_native"])
def test_stubtest_finds_stub_and_module_agree(project, module):
    need("mypy")
    out = run(["mypy.stubtest", module], project)
    assert out.returncode == 0, out.stdout + out.stderr


def test_user_script_runs():
    out = subprocess.run([sys.executable, str(HERE / "user_script.py")], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr


def stub_tree(module):
    spec = importlib.util.find_spec(module)
    stub = pathlib.Path(spec.origin).parent / f"{module}-stubs" / "__init__.pyi"
    return ast.parse(stub.read_text())


def undocumented(node, prefix=""):
    for child in node.body:
        if isinstance(child, (ast.FunctionDef, ast.ClassDef)):
            name = prefix + child.name
            if child.name.startswith("__") and child.name not in ("__int__",):
                continue
            if not ast.get_docstring(child):
                yield name
            if isinstance(child, ast.ClassDef):
                yield from undocumented(child, name + ".")


@pytest.mark.parametrize("module", ["_korvix_core", "_korvix_native"])
def test_installed_stub_documents_every_public_name(module):
    tree = stub_tree(module)
    top = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    assert top == set(importlib.import_module(module).__all__)
    assert list(undocumented(tree)) == []


def test_version_is_the_distribution_version():
    assert korvix.__version__ == importlib.metadata.version("korvix")
    assert re.fullmatch(r"\d+\.\d+\.\d+", korvix.__version__)
