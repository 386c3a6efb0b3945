"""The one backend choice every accelerated primitive goes through
(src/core/base/dispatch.hpp), driven by name from the test module: the default
is the first backend in the list this CPU runs, each one can be forced, and
the forced choice is what the primitive then uses."""

import pytest

import _korvix_testing as t
from helpers import forced

PRIMITIVES = t.dispatched_primitives()


@pytest.mark.default_backends
@pytest.mark.parametrize("primitive", PRIMITIVES)
def test_default_is_best_available_and_portable_is_last(primitive):
    available = t.backends(primitive)
    every = t.backends(primitive, True)
    assert every[-1] == available[-1] == "portable"
    assert available == [b for b in every if b in available]  # same order, best first
    assert t.backend(primitive) == available[0]


@pytest.mark.parametrize("primitive", PRIMITIVES)
def test_each_available_backend_can_be_forced(primitive):
    for name in t.backends(primitive):
        with forced(primitive, name):
            assert t.backend(primitive) == name


@pytest.mark.parametrize("primitive", PRIMITIVES)
def test_unavailable_or_unknown_backend_is_refused_without_change(primitive):
    before = t.backend(primitive)
    for name in set(t.backends(primitive, True)) - set(t.backends(primitive)):
        assert not t.force_backend(primitive, name)
        assert t.backend(primitive) == before
    with pytest.raises(ValueError):
        t.force_backend(primitive, "no such backend")
    assert t.backend(primitive) == before


def test_unknown_primitive_is_refused():
    for call in (lambda: t.backends("nothing"), lambda: t.backend("nothing"),
                 lambda: t.force_backend("nothing", "portable")):
        with pytest.raises(ValueError):
            call()


def test_aes_gcm_key_takes_the_backend_in_use_at_setup():
    numbers = {"portable": 0, "aesni": 1, "vaes256": 2, "vaes512": 3, "armv8": 4}
    for name in t.backends("aes_gcm"):
        with forced("aes_gcm", name):
            key = t.gcm_key(bytes(32))
        assert t.gcm_backend_of(key) == numbers[name]  # kept after the choice changes
