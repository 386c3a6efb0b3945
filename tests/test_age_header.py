"""korvix.age's header work: what an identity is given to unwrap, and what it costs."""

import pytest

from korvix import _age_crypto, age

STANZAS = 8


def record_calls(monkeypatch, owner, name):
    """The arguments of every later call of owner.name, which still does its work."""
    calls = []
    original = getattr(owner, name)

    def recording(*args):
        calls.append(args)
        return original(*args)

    monkeypatch.setattr(owner, name, recording)
    return calls


@pytest.mark.parametrize("kind, foreign", [
    (age.X25519Identity, age.HybridIdentity),
    (age.HybridIdentity, age.X25519Identity),
])
def test_identities_try_only_the_stanzas_of_their_type(monkeypatch, kind, foreign):
    """Foreign identities are never handed a stanza, same-type ones each stanza once, and
    no per-identity key work is redone per stanza."""
    target = kind.generate()
    others = [kind.generate().recipient for _ in range(STANZAS - 1)]
    blob = age.encrypt_bytes(b"found", [*others, target.recipient])  # target's stanza last
    identities = [*(foreign.generate() for _ in range(3)), age.ScryptIdentity("pw"),
                  kind.generate(), target]
    unwraps = {cls: record_calls(monkeypatch, cls, "_unwrap")
               for cls in (age.X25519Identity, age.HybridIdentity, age.ScryptIdentity)}
    expansions = record_calls(monkeypatch, _age_crypto, "hybrid_x25519_secret")

    assert age.decrypt_bytes(blob, identities) == b"found"
    assert unwraps[foreign] == [] and unwraps[age.ScryptIdentity] == []
    assert len(unwraps[kind]) == 2 * STANZAS  # the stranger tries all, the target finds its own
    assert expansions == []
