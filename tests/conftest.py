"""Suite-wide settings.

Layout: tests/engine (the engine through the private test module and the core's internals),
tests/api (the korvix package's public modules), tests/cli (the korvix command) and
tests/tools (type checkers over the stubs, the documentation build). Shared helpers live in
tests/helpers.py; no test module imports another.

The tests under tests/tools, and those that start worker processes (the Dask cluster of
tests/api/test_parquet_dask.py), are marked ``slow``: ``pytest -m "not slow"`` is the everyday run,
and the plain ``pytest`` of CI runs everything.

KORVIX_TEST_BACKENDS forces backends for the whole run, for instance
``KORVIX_TEST_BACKENDS=all=portable`` (every dispatched primitive on its portable path) or
``KORVIX_TEST_BACKENDS=aes_gcm=portable,keccak=avx2``. A backend this CPU cannot run fails
the session at once rather than testing something else. Tests that force a backend of their
own return to the one forced here. Commands run in a subprocess keep the default choice.
"""

import os
import pathlib

import pytest

BACKENDS_ENV = "KORVIX_TEST_BACKENDS"
_TOOLS = pathlib.Path(__file__).parent / "tools"


def _forced_backends(spec):
    import _korvix_testing as t

    wanted = {}
    for item in filter(None, (part.strip() for part in spec.split(","))):
        primitive, sep, name = item.partition("=")
        if not sep or not name:
            raise pytest.UsageError(f"{BACKENDS_ENV}: {item!r} is not PRIMITIVE=BACKEND")
        targets = t.dispatched_primitives() if primitive == "all" else (primitive,)
        for target in targets:
            if target not in t.dispatched_primitives():
                raise pytest.UsageError(f"{BACKENDS_ENV}: no dispatched primitive {target!r};"
                                        f" there are {', '.join(t.dispatched_primitives())}")
            if name not in t.backends(target):
                raise pytest.UsageError(f"{BACKENDS_ENV}: {target} has no backend {name!r} on"
                                        f" this CPU; it has {', '.join(t.backends(target))}")
            wanted[target] = name
    for primitive, name in wanted.items():
        if not t.force_backend(primitive, name):
            raise pytest.UsageError(f"{BACKENDS_ENV}: could not force {primitive}={name}")
    return wanted


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: the tool tests (type checkers, docs build) and"
                            " tests that start worker processes")
    config.addinivalue_line("markers", "default_backends: checks the automatic backend choice"
                            f" (skipped when {BACKENDS_ENV} forces backends)")
    spec = os.environ.get(BACKENDS_ENV, "")
    if spec:
        forced = _forced_backends(spec)
        config.stash[_FORCED] = ", ".join(f"{p}={n}" for p, n in sorted(forced.items()))


_FORCED = pytest.StashKey[str]()


def pytest_report_header(config):
    forced = config.stash.get(_FORCED, None)
    return f"backends forced by {BACKENDS_ENV}: {forced}" if forced else None


def pytest_collection_modifyitems(config, items):
    forced = config.stash.get(_FORCED, None)
    for item in items:
        if _TOOLS in pathlib.Path(str(item.path)).parents:
            item.add_marker(pytest.mark.slow)
        if forced and item.get_closest_marker("default_backends"):
            item.add_marker(pytest.mark.skip(reason=f"backends forced: {forced}"))
