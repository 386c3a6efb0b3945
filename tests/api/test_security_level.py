"""SecurityLevel: members, printing, integer conversion and comparison."""

import operator

import pytest

from _korvix_core import SecurityLevel

MEMBERS = [(SecurityLevel.ML_KEM_512, 512, "SecurityLevel.ML_KEM_512"),
           (SecurityLevel.ML_KEM_768, 768, "SecurityLevel.ML_KEM_768"),
           (SecurityLevel.ML_KEM_1024, 1024, "SecurityLevel.ML_KEM_1024")]


@pytest.mark.parametrize("member,value,text", MEMBERS)
def test_members(member, value, text):
    assert int(member) == value
    assert repr(member) == str(member) == text
    assert member == value and value == member and not (member != value)
    assert type(member) is SecurityLevel
    assert member.ML_KEM_768 is SecurityLevel.ML_KEM_768


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def test_equality_rules():
    l512, l768 = SecurityLevel.ML_KEM_512, SecurityLevel.ML_KEM_768
    assert l768 != 512 and l768 != l512 and l768 == l768
    assert (l512 == True) is False  # noqa: E712  (True converts to 1)
    assert l768 == Index(768) and l768 != Index(-1)
    assert l768 != 768.0 and l768 != "768"
    assert l768 != 2**70 and l768 != -(2**70)
    assert l768.__eq__(768.0) is NotImplemented
    assert l768.__lt__(l512) is NotImplemented


def test_no_ordering_no_hash_no_index():
    with pytest.raises(TypeError):
        SecurityLevel.ML_KEM_512 < SecurityLevel.ML_KEM_768  # noqa: B015
    with pytest.raises(TypeError):
        SecurityLevel.ML_KEM_512 >= 512  # noqa: B015
    with pytest.raises(TypeError):
        hash(SecurityLevel.ML_KEM_512)
    assert SecurityLevel.__hash__ is None
    with pytest.raises(TypeError):
        {SecurityLevel.ML_KEM_512}  # noqa: B018  (hashing is what raises)
    with pytest.raises(TypeError):
        operator.index(SecurityLevel.ML_KEM_1024)
    with pytest.raises(TypeError):
        range(SecurityLevel.ML_KEM_512)
    with pytest.raises(TypeError):
        [1, 2][SecurityLevel.ML_KEM_512:]
    assert SecurityLevel.__doc__.startswith("Nivel de seguridad ML-KEM.\n\n")


def test_ordering_converts_the_operand_before_declining():
    seen = []

    class Loud:
        def __index__(self):
            seen.append("index")
            return 768

    level = SecurityLevel.ML_KEM_768
    assert level.__lt__(Loud()) is NotImplemented
    assert seen == ["index"]
    with pytest.raises(TypeError):
        level <= Loud()  # noqa: B015
    assert seen == ["index", "index"]
    # A failing conversion is swallowed: still NotImplemented, no error leaks.
    assert level.__gt__(object()) is NotImplemented
